// Telemetry post and subscribe: hand an object to the agent and map its
// verdict; wait for the next change of a data item through a channel.
#include <cerrno>
#include <cstring>

#include "agent/channel.h"
#include "agent/exchange.h"
#include "agent/liveness.h"
#include "agent/report.h"
#include "agent/telemetry_internal.h"
#include "agent/wire.h"
#include "eka_agent.h"

namespace {

using namespace eka::wire;
using eka::report;
using eka::report_line;
using eka::report_text;

// Used for the request exchange and the done notice when the caller passes no timeout; a caller's
// own timeout replaces it for both.
constexpr eka_timeval kSubscribeExchangeTimeout = {10, 0};

// The longest item name accepted: the whole field. Only its first 127
// characters are sent, as the field keeps its terminator.
constexpr std::size_t kMaxItemName = sizeof(body_tm_subscribe{}.item_name);
// Pins the accepted length to the field size, so the length check in eka_tm_subscribe and the
// field the name is copied into cannot drift apart.
static_assert(kMaxItemName == 128);

// Post verdicts of the agent and the result codes they give.
struct PostVerdict {
    int32_t status;
    int result;
};
// Searched front to back and the first equal status wins; a status that is not listed falls
// through to EKA_ERR_FAILED.
constexpr PostVerdict kPostVerdicts[] = {
    {0, EKA_OK},
    {3, EKA_ERR_TM_REFUSED},
    {36, EKA_ERR_TM_REJECTED},
    {-1015, EKA_ERR_TM_DENIED},
};

// Maps an agent status to a result code. For example, 36 gives EKA_ERR_TM_REJECTED, and 5 matches
// no row and gives EKA_ERR_FAILED.
int map_post_status(int32_t status)
{
    for (const PostVerdict &v : kPostVerdicts)
        if (v.status == status)
            return v.result;
    return EKA_ERR_FAILED;
}

// Takes the agent's image of a data object into the caller's object. The
// record comes from outside: it is kept a data object with terminated text
// fields, and its pointer slots are pointed at the caller's own fields.
void take_record(eka_tm_object *obj, const tm_channel_record &record)
{
    auto *data = reinterpret_cast<eka_tm_data *>(obj);
    // Copies all 712 bytes, header included, so tag and kind are whatever the record held until
    // they are set again on the next two lines.
    std::memcpy(data, &record.object, kDataSize);
    data->hdr.tag = EKA_TM_OBJECT_TAG;
    data->hdr.kind = EKA_TM_DATA;
    // Forcing the last byte of each text field to a terminator keeps later string reads inside the
    // field, whatever bytes the record carried.
    data->hdr.name[sizeof data->hdr.name - 1] = '\0';
    data->hdr.description[sizeof data->hdr.description - 1] = '\0';
    data->text_value[sizeof data->text_value - 1] = '\0';
    // The copied name_ref holds whatever address the record carried; rewriting it points it at
    // this object's own name.
    data->desc.name_ref = eka::address_of(data->hdr.name);
    // Only string values carry an address; number and flag values stay exactly as copied.
    if (data->desc.datatype == EKA_TM_STRING)
        data->desc.value.address = eka::address_of(data->text_value);
}

} // namespace

extern "C" {

// The last two parameters are unused. The caller's object is changed before sending: its header
// timestamps, and for alarms and events its severity, are copied into the kind's post fields so
// the copy sent to the agent carries them.
int eka_tm_post(agent_handle *handle, eka_tm_object *obj, int32_t, void *)
{
    if (handle == nullptr || obj == nullptr || handle->tag != EKA_AGENT_HANDLE_TAG ||
        obj->tag != EKA_TM_OBJECT_TAG)
        return EKA_ERR_FAILED;

    int32_t type;
    std::size_t length;
    switch (obj->kind) {
    case EKA_TM_DATA: {
        auto *data = reinterpret_cast<eka_tm_data *>(obj);
        data->desc.post_sec = obj->ts_sec;
        data->desc.post_usec = obj->ts_usec;
        type = APP_TM_POST_DATA_REQUEST;
        // The length is the kind's full struct size, so only that many bytes of the post body's
        // object field are filled; an event fills the first 456 of 1160.
        length = kDataSize;
        break;
    }
    case EKA_TM_ALARM: {
        auto *alarm = reinterpret_cast<eka_tm_alarm *>(obj);
        alarm->post_sec = obj->ts_sec;
        alarm->post_usec = obj->ts_usec;
        alarm->post_severity = obj->severity;
        type = APP_TM_POST_ALARM_REQUEST;
        length = kAlarmSize;
        break;
    }
    case EKA_TM_EVENT: {
        auto *event = reinterpret_cast<eka_tm_event *>(obj);
        event->post_sec = obj->ts_sec;
        event->post_usec = obj->ts_usec;
        event->post_severity = obj->severity;
        type = APP_TM_POST_EVENT_REQUEST;
        length = kEventSize;
        break;
    }
    default:
        return EKA_ERR_FAILED;
    }

    // The call object lives until return, so it spans the whole exchange.
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_tm_post");
        return EKA_ERR_FAILED;
    }
    eka_msg msg = eka::blank_msg(type, handle->slots[EKA_SLOT_REPLY].client_id);
    msg.body.post.handle_extra = handle->handle_extra;
    msg.body.post.handle_id = handle->handle_id;
    msg.body.post.priority = obj->priority;
    static_assert(sizeof msg.body.post.object >= kAlarmSize, "the largest object must fit");
    std::memcpy(msg.body.post.object, obj, length);

    // The answer comes into the request's own buffer.
    const eka::ExchangeResult sent = eka::exchange(*handle, msg, msg);
    // Agent loss is checked before general failure, so a vanished agent gives EKA_ERR_FAILED
    // rather than the exchange's own code.
    if (sent.gone()) {
        eka::report_agent_gone("eka_tm_post");
        return EKA_ERR_FAILED;
    }
    if (!sent.ok()) {
        report_line("eka_client_post_data :: failed to post to eka");
        return sent.rc;
    }
    // A reply of any other type is not trusted for a status.
    if (msg.msg_type != APP_TM_POST_RESPONSE)
        return EKA_ERR_FAILED;
    return map_post_status(msg.body.post.status);
}

int eka_tm_subscribe(agent_handle *handle, eka_tm_object *obj, const char *name,
                     const eka_timeval *timeout)
{
    if (handle == nullptr) {
        report_line("eka_tm_subscribe: Invalid handle");
        return EKA_ERR_FAILED;
    }
    if (obj == nullptr || obj->tag != EKA_TM_OBJECT_TAG)
        return EKA_ERR_FAILED;
    if (obj->kind != EKA_TM_DATA) {
        report_line("eka_tm_subscribe: Unsupported telemetry type");
        return EKA_ERR_FAILED;
    }
    if (name == nullptr) {
        report_line("eka_tm_subscribe: Invalid name NULL");
        return EKA_ERR_FAILED;
    }
    // strnlen is capped at 129, so an unterminated name is read no further than that. A
    // 128-character name passes, while a 129-character one measures 129 and is refused with
    // EKA_ERR_BAD_PARAM.
    if (strnlen(name, kMaxItemName + 1) > kMaxItemName) {
        report_line("eka_tm_subscribe: tm name too big");
        return EKA_ERR_BAD_PARAM;
    }
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_tm_subscribe");
        return EKA_ERR_FAILED;
    }
    // This check runs before the channel is named or created, so a handle without an agent queue
    // creates no channel.
    if (!eka::has_agent_queue(*handle)) {
        report_line("eka_tm_subscribe: invalid agent queue address ");
        return EKA_ERR_FAILED;
    }

    eka::Channel channel;
    if (!channel.name_for(name)) {
        report_line("eka_tm_subscribe: Failed to create channel name ");
        return EKA_ERR_FAILED;
    }
    if (channel.create() != EKA_OK) {
        report("eka_tm_subscribe: failed with error %s \n", strerror(errno));
        return EKA_ERR_FAILED;
    }

    eka_msg request =
        eka::blank_msg(APP_TM_SUBSCRIBE_REQUEST, handle->slots[EKA_SLOT_REPLY].client_id);
    eka::copy_text(request.body.tm_sub.item_name, name);
    // The agent learns where to write the record from this path.
    channel.copy_path_to(request.body.tm_sub.channel_path);

    // The chosen pointer serves the exchange and the done notice. The channel read below gets the
    // caller's timeout as given, which may be null.
    const eka_timeval *exchange_timeout = timeout ? timeout : &kSubscribeExchangeTimeout;
    eka_msg response;
    const eka::ExchangeResult sent = eka::exchange(*handle, request, response, exchange_timeout);
    if (sent.gone()) {
        eka::report_agent_gone("eka_tm_subscribe");
        return EKA_ERR_FAILED;
    }
    // Checked before the general !ok test, so a send failure gets its own message and result.
    if (sent.step == eka::ExchangeResult::send_failed) {
        // No line end after this one; callers match it byte for byte.
        report_text("eka_tm_subscribe: failed to send APP_TM_SUBSCRIBE_REQUEST message");
        return EKA_ERR_FAILED;
    }
    if (!sent.ok()) {
        report("eka_tm_subscribe: failed to receive APP_TM_SUBSCRIBE_RESPONSE message error %d \n",
               sent.rc);
        return sent.rc;
    }
    if (response.msg_type != APP_TM_SUBSCRIBE_RESPONSE) {
        report("eka_tm_subscribe: Invalid message received %d \n", response.msg_type);
        return EKA_ERR_FAILED;
    }
    // A refusal returns the agent's result unchanged; the error text is printed only when the
    // agent supplied an error number.
    if (response.result != 0) {
        if (response.body.tm_sub.error_number != 0)
            report("eka_tm_subscribe: failed with error %s \n",
                   strerror(response.body.tm_sub.error_number));
        return response.result;
    }

    // Kept for the done notice sent after the wait, whatever the wait's outcome.
    const int32_t subscription_id = response.body.tm_sub.subscription_id;
    tm_channel_record record;
    int outcome;
    // Pairs the agent queue with the handle so that both the read and the done notice can notice
    // the agent leaving.
    const eka::Watch watch{eka::agent_queue(*handle), handle};
    const int got = channel.read(record, timeout, watch);
    if (got == eka::kAgentGone) {
        // No one is left to close the subscription with.
        eka::report_agent_gone("eka_tm_subscribe");
        return EKA_ERR_FAILED;
    }
    // The tests run in this order, so a value caught by got < 0 never reaches the timeout case.
    if (got < 0) {
        report_line("eka_tm_subscribe: error waiting on channel");
        outcome = EKA_ERR_FAILED;
    } else if (got == EKA_CHANNEL_TIMEOUT) {
        report_line("eka_tm_subscribe: timed out ");
        outcome = EKA_ERR_TIMEOUT;
    } else if (got == 0) {
        report_line("eka_tm_subscribe: connection closed ");
        outcome = EKA_ERR_FAILED;
    } else {
        // Only a positive read fills record, so the caller's object is changed only on success.
        take_record(obj, record);
        outcome = EKA_OK;
    }

    // Reuses the request buffer, so the item name and channel path stay as sent. The notice goes
    // out after a timeout or error too, but only for positive ids. Its own result is ignored and
    // never changes outcome.
    if (subscription_id > 0) {
        request.msg_type = APP_TM_SUBSCRIBE_DONE;
        request.body.tm_sub.handle_id = static_cast<int64_t>(handle->handle_id);
        request.body.tm_sub.subscription_id = subscription_id;
        eka::send_watched(watch, eka::agent_queue(*handle), request, exchange_timeout);
    }
    return outcome;
}

} // extern "C"
