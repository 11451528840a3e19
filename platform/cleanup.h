// What this process created and has not removed yet (its client queues, its
// channels and the named temporary files of a copy), kept so that a stop
// signal can remove them before the process ends. Internal to the program;
// the front end decides whether stop signals use it.
#pragma once

#include <signal.h>

namespace eka::cleanup {

// Holds SIGINT, SIGTERM and SIGHUP back for this thread from construction
// to destruction (when active): a thing created and noted in that span is,
// for a stop signal, either not made yet or in the record. A signal that
// came meanwhile is delivered when the previous mask is restored. The first
// such span puts the stop handlers in place, when they are wanted, as it
// ends.
class StopSignalsHeld {
public:
    explicit StopSignalsHeld(bool active = true);
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld &) = delete;
    StopSignalsHeld &operator=(const StopSignalsHeld &) = delete;

private:
    bool active_;
    sigset_t previous_;
};

// Noted by the queue, channel and copy functions as they create and remove.
// A name that does not fit the fixed record is not noted.
void created_queue(const char *name);
void removed_queue(const char *name);
void created_channel(const char *path);
void removed_channel(const char *path);
void created_file(const char *path);
void removed_file(const char *path);

// From the first thing this process makes on: SIGINT, SIGTERM and SIGHUP
// remove what is in the record, then end the process by the same signal. A
// signal ignored when the handlers are put in place stays ignored. For a
// single-threaded program (the front end): another thread could take a
// stop signal while the first one puts the handlers in place.
void remove_on_stop_signals();

// Removes every queue, channel and file still noted by this process (a forked
// child removes nothing of its parent's). Async-signal-safe: fixed storage,
// lock-free flags and the unlink system calls only; errno is kept.
void remove_created() noexcept;

} // namespace eka::cleanup
