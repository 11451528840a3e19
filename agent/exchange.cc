#include "agent/exchange.h"

namespace eka {

ExchangeResult exchange(int to, int from, const eka_msg &request, eka_msg &reply,
                        const eka_timeval *timeout)
{
    int rc = eka_msg_send(to, &request, wire::kMsgSize, 0, timeout);
    if (rc != EKA_OK)
        return {ExchangeResult::send_failed, rc};
    rc = eka_msg_receive(from, &reply, wire::kMsgSize, nullptr, timeout);
    if (rc != EKA_OK)
        return {ExchangeResult::receive_failed, rc};
    return {ExchangeResult::done, EKA_OK};
}

} // namespace eka
