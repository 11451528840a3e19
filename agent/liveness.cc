#include "agent/liveness.h"

#include <climits>
#include <ctime>
#include <cstdlib>

#include "agent/exchange.h"
#include "agent/first_block.h"
#include "platform/deadline.h"
#include "platform/liveness.h"

namespace eka {

namespace {

struct Tracked {
    agent_handle *handle;
    int calls;   // calls of the library inside the handle now
    bool stale;  // the agent went away
    bool closed; // the stale handle's descriptors are closed
    Tracked *next;
};

// Every tracked handle; a process has one, or two while it replaces a stale
// one. The lock is taken twice per call and never across a wait.
pthread_mutex_t tracked_lock = PTHREAD_MUTEX_INITIALIZER;
Tracked *tracked = nullptr;
constinit FirstBlock<sizeof(Tracked)> tracked_blocks;

Tracked *find(const agent_handle *handle)
{
    for (Tracked *t = tracked; t != nullptr; t = t->next)
        if (t->handle == handle)
            return t;
    return nullptr;
}

// The client queues of a handle whose agent went away serve no one: their
// names go at once (so that nothing is left behind should the process end
// before it deletes the handle).
void remove_queue_names(agent_handle &handle)
{
    for (queue_slot &slot : handle.slots)
        if (slot.queue != -1 && slot.name[0] != '\0')
            eka_mq_unlink(slot.name);
}

void close_descriptors(agent_handle &handle)
{
    for (queue_slot &slot : handle.slots)
        if (slot.queue != -1) {
            eka_mq_close(static_cast<int>(slot.queue));
            slot.queue = -1;
        }
    if (has_agent_queue(handle))
        eka_mq_close(agent_queue(handle));
    handle.agent_queue = -1;
}

} // namespace

void track_handle(agent_handle *handle)
{
    auto *t = static_cast<Tracked *>(tracked_blocks.take_zeroed());
    // Without the record the handle still works; it is only never marked.
    if (t == nullptr)
        return;
    t->handle = handle;
    const ScopedLock lock(tracked_lock);
    t->next = tracked;
    tracked = t;
}

void untrack_handle(agent_handle *handle)
{
    Tracked *gone = nullptr;
    {
        const ScopedLock lock(tracked_lock);
        for (Tracked **p = &tracked; *p != nullptr; p = &(*p)->next)
            if ((*p)->handle == handle) {
                gone = *p;
                *p = gone->next;
                break;
            }
    }
    if (gone == nullptr)
        return;
    if (gone->stale && !gone->closed)
        close_descriptors(*handle);
    tracked_blocks.give_back(gone);
}

bool handle_stale(const agent_handle *handle)
{
    const ScopedLock lock(tracked_lock);
    const Tracked *t = find(handle);
    return t != nullptr && t->stale;
}

bool agent_gone(const Watch &watch)
{
    if (watch.handle != nullptr && handle_stale(watch.handle))
        return true;
    if (!queue_replaced(watch.agent_queue, wire::kAgentQueueName))
        return false;
    if (watch.handle != nullptr) {
        const ScopedLock lock(tracked_lock);
        Tracked *t = find(watch.handle);
        if (t != nullptr && !t->stale) {
            t->stale = true;
            remove_queue_names(*t->handle);
        }
    }
    return true;
}

HandleCall::HandleCall(const agent_handle *handle) : handle_(handle)
{
    const ScopedLock lock(tracked_lock);
    Tracked *t = find(handle);
    if (t == nullptr)
        return;
    if (t->stale) {
        refused_ = true;
        return;
    }
    ++t->calls;
    entered_ = true;
}

HandleCall::~HandleCall()
{
    if (!entered_)
        return;
    const ScopedLock lock(tracked_lock);
    Tracked *t = find(handle_);
    if (t == nullptr)
        return;
    if (--t->calls == 0 && t->stale && !t->closed) {
        close_descriptors(*t->handle);
        t->closed = true;
    }
}

int64_t monotonic_now()
{
    return monotonic_ns();
}

int64_t deadline_after(const eka_timeval *timeout)
{
    if (timeout == nullptr)
        return INT64_MAX;
    return monotonic_deadline(monotonic_now(), *timeout);
}

eka_timeval next_slice(int64_t deadline)
{
    // A wait without limit needs no clock: each slice is a whole one.
    if (deadline == INT64_MAX)
        return {kSliceNanos / 1'000'000'000, (kSliceNanos % 1'000'000'000) / 1000};
    const int64_t now = monotonic_now();
    const int64_t left = deadline > now ? deadline - now : 0;
    const int64_t slice = left < kSliceNanos ? left : kSliceNanos;
    return {slice / 1'000'000'000, (slice % 1'000'000'000 + 999) / 1000};
}

namespace {

// Runs a timed queue call in slices until it does something other than
// time out, the caller's deadline passes or the agent is found gone. A
// reply within the first slice costs nothing more than the call itself
// (the clocks are read in user space).
template <typename Call>
int in_slices(const Watch &watch, const eka_timeval *timeout, Call call)
{
    const int64_t deadline = deadline_after(timeout);
    for (;;) {
        const eka_timeval slice = next_slice(deadline);
        const int rc = call(slice);
        if (rc != EKA_ERR_TIMEOUT)
            return rc;
        if (deadline != INT64_MAX && monotonic_now() >= deadline)
            return EKA_ERR_TIMEOUT;
        if (agent_gone(watch))
            return kAgentGone;
    }
}

} // namespace

int send_watched(const Watch &watch, int mqd, const eka_msg &msg, const eka_timeval *timeout)
{
    return in_slices(watch, timeout, [&](const eka_timeval &slice) {
        return eka_msg_send(mqd, &msg, wire::kMsgSize, 0, &slice);
    });
}

int receive_watched(const Watch &watch, int mqd, eka_msg &msg, const eka_timeval *timeout)
{
    return in_slices(watch, timeout, [&](const eka_timeval &slice) {
        return eka_msg_receive(mqd, &msg, wire::kMsgSize, nullptr, &slice);
    });
}

} // namespace eka
