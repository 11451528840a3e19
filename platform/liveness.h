// Whether the queue a client opened by name is still the one that the name
// gives: an agent that went away removed its queue, and a new agent made
// a new one under the same name. Internal to the layers: not exported.
#pragma once

#include "eka_common.h"

namespace eka {

// True when name is gone, or names another queue than the open descriptor
// mqd (compared by device and inode). Any other failure of the check reads
// as "still there": only a removed or replaced queue proves it.
bool queue_replaced(int mqd, const char *name);

// Waits until fd is readable or the time-out passes: 1, 0 (time-out) or -1
// (a failed wait, an interruption included). Used to wait on a channel in
// slices.
int wait_readable_for(int fd, const eka_timeval &timeout);

} // namespace eka
