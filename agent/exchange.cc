#include "agent/exchange.h"

#include "agent/liveness.h"

namespace eka {

ExchangeResult exchange(int to, int from, const eka_msg &request, eka_msg &reply,
                        const eka_timeval *timeout, const agent_handle *handle)
{
    return exchange(to, from, request, reply, timeout, handle, Meanwhile{nullptr, nullptr});
}

ExchangeResult exchange(int to, int from, const eka_msg &request, eka_msg &reply,
                        const eka_timeval *timeout, const agent_handle *handle,
                        const Meanwhile &meanwhile)
{
    const Watch watch{to, handle};
    int rc = send_watched(watch, to, request, timeout);
    if (rc == kAgentGone)
        return {ExchangeResult::agent_gone, EKA_ERR_FAILED};
    if (rc != EKA_OK)
        return {ExchangeResult::send_failed, rc};
    if (meanwhile.run != nullptr)
        meanwhile.run(meanwhile.context);
    rc = receive_watched(watch, from, reply, timeout);
    if (rc == kAgentGone)
        return {ExchangeResult::agent_gone, EKA_ERR_FAILED};
    if (rc != EKA_OK)
        return {ExchangeResult::receive_failed, rc};
    return {ExchangeResult::done, EKA_OK};
}

} // namespace eka
