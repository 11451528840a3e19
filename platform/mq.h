// Message queues, as the rest of the program uses them beside the exported
// eka_mq_* functions.
#pragma once

#include <cerrno>

#include "eka_platform.h"

namespace eka::mq {

// eka_mq_create without its diagnostic, for a caller that may try again:
// EKA_OK, EKA_ERR_EXISTS, or EKA_ERR_FAILED with errno saying why.
int create_quietly(int *mqd, const eka_mq_attr *attr);

// The same in steps, for a caller that has more to do while the stop
// signals are held (eka::cleanup::StopSignalsHeld): with them held, make
// the queue...
int create_held(int *mqd, const eka_mq_attr *attr);
// ...and, still held, note an exclusive creation in the record
// (eka::cleanup::created_queue); then, once the signals are let go and
// before the queue is handed to anyone, take the creator's shared lock,
// which tells the sweep of leftovers that the queue is in use (by whoever
// holds it, a forked child included).
void lock_as_creator(int mqd);

// Explains a failed creation from errno, as eka_mq_create does (errno kept).
void report_create_failure();

// A creation that failed for lack of room: the user's queue budget
// (RLIMIT_MSGQUEUE, EMFILE) or the machine's number of queues (ENOSPC).
inline bool out_of_room(int err) { return err == EMFILE || err == ENOSPC; }

} // namespace eka::mq
