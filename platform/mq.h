// Message queues, as the rest of the program uses them beside the exported
// eka_mq_* functions.
#pragma once

#include <cerrno>

#include "eka_platform.h"

namespace eka::mq {

// eka_mq_create without its diagnostic, for a caller that may try again:
// EKA_OK, EKA_ERR_EXISTS, or EKA_ERR_FAILED with errno saying why.
int create_quietly(int *mqd, const eka_mq_attr *attr);

// A creation that failed for lack of room: the user's queue budget
// (RLIMIT_MSGQUEUE, EMFILE) or the machine's number of queues (ENOSPC).
inline bool out_of_room(int err) { return err == EMFILE || err == ENOSPC; }

} // namespace eka::mq
