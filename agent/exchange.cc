/*
 * Carries out one request/answer round trip with the agent: the request goes out on the agent's
 * queue, any meanwhile work runs, then the answer is awaited on the reply queue. Both steps watch
 * the agent's queue, so an agent that went away ends the exchange as agent_gone rather than as a
 * plain failure. send_at_once sends without waiting at all.
 */
#include "agent/exchange.h"

#include "agent/liveness.h"

namespace eka {

ExchangeResult exchange(int to, int from, const eka_msg &request, eka_msg &reply,
                        const eka_timeval *timeout, const agent_handle *handle)
{
    // No meanwhile work: a null run makes await_answer go straight to the receive.
    return exchange(to, from, request, reply, timeout, handle, Meanwhile{nullptr, nullptr});
}

ExchangeResult exchange(int to, int from, const eka_msg &request, eka_msg &reply,
                        const eka_timeval *timeout, const agent_handle *handle,
                        const Meanwhile &meanwhile)
{
    const Watch watch{to, handle};
    const int rc = send_watched(watch, to, request, timeout);
    if (rc == kAgentGone)
        return {ExchangeResult::agent_gone, EKA_ERR_FAILED};
    if (rc != EKA_OK)
        return {ExchangeResult::send_failed, rc};
    return await_answer(to, from, reply, timeout, handle, meanwhile);
}

ExchangeResult await_answer(int to, int from, eka_msg &reply, const eka_timeval *timeout,
                            const agent_handle *handle, const Meanwhile &meanwhile)
{
    if (meanwhile.run != nullptr)
        meanwhile.run(meanwhile.context);
    // The watch names `to`, not `from`, because the agent's liveness is judged by the queue it
    // takes requests on, while the answer is read from the client's queue.
    const int rc = receive_watched(Watch{to, handle}, from, reply, timeout);
    if (rc == kAgentGone)
        return {ExchangeResult::agent_gone, EKA_ERR_FAILED};
    if (rc != EKA_OK)
        return {ExchangeResult::receive_failed, rc};
    return {ExchangeResult::done, EKA_OK};
}

int send_at_once(int to, const eka_msg &msg)
{
    // A deadline that has passed already: the queue takes the message now
    // or the call times out at once.
    const eka_timeval now{0, 0};
    return eka_msg_send(to, &msg, wire::kMsgSize, 0, &now);
}

} // namespace eka
