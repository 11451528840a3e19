// Talking to the agent through the handle: the handle's queue descriptors
// and one request/answer exchange.
#pragma once

#include "agent/wire.h"
#include "eka_agent.h"

namespace eka {

// The handle keeps descriptors as int64 (its layout is protocol); the queue
// calls take them as int.
inline int agent_queue(const agent_handle &handle) { return static_cast<int>(handle.agent_queue); }

inline int slot_queue(const agent_handle &handle, int slot)
{
    return static_cast<int>(handle.slots[slot].queue);
}

// Whether the handle holds the agent's request queue; the descriptor counts
// by its low 32 bits, as the queue calls see it.
inline bool has_agent_queue(const agent_handle &handle)
{
    return static_cast<int32_t>(handle.agent_queue) != -1;
}

// How an exchange ended: at which step, with the queue layer's result code
// (0 when done, else -1000, or -1016 when the time-out ran out). An agent
// that went away during either step ends it with agent_gone (rc -1000).
struct ExchangeResult {
    enum Step { done, send_failed, receive_failed, agent_gone };
    Step step;
    int rc;
    bool ok() const { return step == done; }
    bool gone() const { return step == agent_gone; }
};

// Sends request on queue `to` and receives the answer on queue `from` into
// reply, each with the time-out (null: no limit). reply may be the request
// itself; a short answer reads as zero beyond its end. `to` is the agent's
// queue: both steps wait in slices and end when it went away (marking
// `handle` stale, when one is given).
ExchangeResult exchange(int to, int from, const eka_msg &request, eka_msg &reply,
                        const eka_timeval *timeout, const agent_handle *handle = nullptr);

// Work done between sending a request and waiting for its answer: while the
// agent works on the request, on another processor, it costs no time.
struct Meanwhile {
    void (*run)(void *context);
    void *context;
};

// exchange, running `meanwhile` once the request is sent.
ExchangeResult exchange(int to, int from, const eka_msg &request, eka_msg &reply,
                        const eka_timeval *timeout, const agent_handle *handle,
                        const Meanwhile &meanwhile);

// The second half of exchange, for a request already sent on `to`: runs
// `meanwhile`, then waits for the answer.
ExchangeResult await_answer(int to, int from, eka_msg &reply, const eka_timeval *timeout,
                            const agent_handle *handle, const Meanwhile &meanwhile);

// Sends msg on the agent's queue only if it can go at once: EKA_OK,
// EKA_ERR_TIMEOUT when the queue is full, or EKA_ERR_FAILED (explained).
int send_at_once(int to, const eka_msg &msg);

// The same from the handle's agent queue to one of its slots (the reply
// queue unless said otherwise).
inline ExchangeResult exchange(const agent_handle &handle, const eka_msg &request, eka_msg &reply,
                               const eka_timeval *timeout = nullptr, int slot = EKA_SLOT_REPLY)
{
    return exchange(agent_queue(handle), slot_queue(handle, slot), request, reply, timeout,
                    &handle);
}

} // namespace eka
