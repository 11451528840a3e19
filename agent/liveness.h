// Agents come and go: a supervisor restarts the daemon, an update replaces
// it. This module notices that the agent behind a handle went away (its
// request queue was removed or replaced), marks the handle stale, and waits
// on queues and channels in slices so that such a wait ends.
//
// A handle that saw its agent go stays a valid record until
// eka_delete_handle, but every call on it fails at once. Its client queues
// are removed as soon as it is found stale; their descriptors are closed
// once no other call on the handle is still running, so that no thread is
// left waiting on a descriptor that was closed (or reused) under it.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "agent/wire.h"
#include "eka_agent.h"

namespace eka {

// Result of the watched waits below (queue and channel alike) when the
// agent went away; neither a result code nor a channel result (callers
// report it and return -1000).
inline constexpr int kAgentGone = -2;

// The longest a wait goes without looking at the agent's queue.
inline constexpr int64_t kSliceNanos = 1'000'000'000;

// What a wait watches: the descriptor of the agent's request queue, and
// the handle to mark stale (null while there is none yet).
struct Watch {
    int agent_queue;
    const agent_handle *handle;
};

// Holds a plain mutex for a scope. The library links into C programs with
// the C library alone, so it keeps to the thread library's own mutex.
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~ScopedLock() { pthread_mutex_unlock(&mutex_); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// Handles made by eka_gethandle are tracked from their creation to their
// deletion; a handle that is not (a copy of one, say) is only never marked.
void track_handle(agent_handle *handle);
// Forgets the handle; when it was stale, closes what is still open.
void untrack_handle(agent_handle *handle);

bool handle_stale(const agent_handle *handle);

// True when the agent went away: the handle was marked stale already, or
// the agent's queue is gone or replaced, in which case the handle is marked
// stale now (and its client queues are removed).
bool agent_gone(const Watch &watch);

// One call of the library on a handle, from its checks to its return: a
// call on a stale handle is refused, and the last call to leave a stale
// handle closes its descriptors.
class HandleCall {
public:
    explicit HandleCall(const agent_handle *handle);
    ~HandleCall();
    HandleCall(const HandleCall &) = delete;
    HandleCall &operator=(const HandleCall &) = delete;

    // The handle was stale already: the call must fail at once.
    bool refused() const { return refused_; }

private:
    const agent_handle *handle_;
    bool entered_ = false;
    bool refused_ = false;
};

// The queue calls of the platform, waiting in slices of at most a second
// and looking at the agent's queue between slices. The caller's time-out
// (null: none) is kept on the monotonic clock. 0, -1016, -1000 as the
// queue layer gives them, or kAgentGone.
int send_watched(const Watch &watch, int mqd, const eka_msg &msg, const eka_timeval *timeout);
int receive_watched(const Watch &watch, int mqd, eka_msg &msg, const eka_timeval *timeout);

// Monotonic deadlines: INT64_MAX for no time-out (and far ones).
int64_t monotonic_now();
int64_t deadline_after(const eka_timeval *timeout);
// The next slice: the time left up to the deadline, at most kSliceNanos,
// never negative.
eka_timeval next_slice(int64_t deadline);

} // namespace eka
