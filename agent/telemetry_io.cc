// Telemetry post and subscribe: hand an object to the agent and map its
// verdict; wait for the next change of a data item through a channel.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "agent/channel_path.h"
#include "agent/telemetry_internal.h"
#include "agent/wire.h"
#include "eka_agent.h"

namespace {

using namespace eka::wire;

constexpr eka_timeval kSubscribeExchangeTimeout = {10, 0};
constexpr uint32_t kChannelMode = 0660;

// Post verdicts of the agent and the result codes they give.
struct PostVerdict {
    int32_t status;
    int result;
};
constexpr PostVerdict kPostVerdicts[] = {
    {0, EKA_OK},
    {3, EKA_ERR_TM_REFUSED},
    {36, EKA_ERR_TM_REJECTED},
    {-1015, EKA_ERR_TM_DENIED},
};

int map_post_status(int32_t status)
{
    for (const PostVerdict &v : kPostVerdicts)
        if (v.status == status)
            return v.result;
    return EKA_ERR_FAILED;
}

// A subscription's channel: created before the request goes out, closed at
// the end of the call and removed when the close succeeded.
class SubscriptionChannel {
public:
    explicit SubscriptionChannel(const char *path) : path_(path) {}
    ~SubscriptionChannel()
    {
        if (fd_ >= 0 && eka_channel_close(fd_) == 0)
            eka_unlink_channel(path_);
    }
    SubscriptionChannel(const SubscriptionChannel &) = delete;
    SubscriptionChannel &operator=(const SubscriptionChannel &) = delete;

    int create()
    {
        int fd = kNotStored;
        int rc = eka_create_channel(path_, &fd, O_RDWR, kChannelMode, 0);
        if (rc == EKA_OK) {
            fd_ = fd;
        } else if (fd == -1) {
            // The FIFO was made but not opened: it is ours to remove.
            int saved = errno;
            eka_unlink_channel(path_);
            errno = saved;
        }
        return rc;
    }
    int fd() const { return fd_; }

private:
    static constexpr int kNotStored = -2;
    const char *path_;
    int fd_ = -1;
};

// Takes the agent's image of a data object into the caller's object. The
// record comes from outside: it is kept a data object with terminated text
// fields, and its pointer slots are pointed at the caller's own fields.
void take_record(eka_tm_object *obj, const tm_channel_record &record)
{
    auto *data = reinterpret_cast<eka_tm_data *>(obj);
    std::memcpy(data, &record.object, kDataSize);
    data->hdr.tag = EKA_TM_OBJECT_TAG;
    data->hdr.kind = EKA_TM_DATA;
    data->hdr.name[sizeof data->hdr.name - 1] = '\0';
    data->hdr.description[sizeof data->hdr.description - 1] = '\0';
    data->text_value[sizeof data->text_value - 1] = '\0';
    data->desc.name_ref = eka::address_of(data->hdr.name);
    if (data->desc.datatype == EKA_TM_STRING)
        data->desc.value.address = eka::address_of(data->text_value);
}

} // namespace

extern "C" {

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

    eka_msg msg = eka::blank_msg(type, handle->slots[EKA_SLOT_REPLY].client_id);
    msg.body.post.handle_extra = handle->handle_extra;
    msg.body.post.handle_id = handle->handle_id;
    msg.body.post.priority = obj->priority;
    static_assert(sizeof msg.body.post.object >= kAlarmSize, "the largest object must fit");
    std::memcpy(msg.body.post.object, obj, length);

    int rc = eka_msg_send(static_cast<int>(handle->agent_queue), &msg, sizeof msg, 0, nullptr);
    if (rc == EKA_OK)
        rc = eka_msg_receive(static_cast<int>(handle->slots[EKA_SLOT_REPLY].queue), &msg,
                             sizeof msg, nullptr, nullptr);
    if (rc != EKA_OK) {
        puts("eka_client_post_data :: failed to post to eka");
        return rc;
    }
    if (msg.msg_type != APP_TM_POST_RESPONSE)
        return EKA_ERR_FAILED;
    return map_post_status(msg.body.post.status);
}

int eka_tm_subscribe(agent_handle *handle, eka_tm_object *obj, const char *name,
                     const eka_timeval *timeout)
{
    if (handle == nullptr) {
        puts("eka_tm_subscribe: Invalid handle");
        return EKA_ERR_FAILED;
    }
    if (obj == nullptr || obj->tag != EKA_TM_OBJECT_TAG)
        return EKA_ERR_FAILED;
    if (obj->kind != EKA_TM_DATA) {
        puts("eka_tm_subscribe: Unsupported telemetry type");
        return EKA_ERR_FAILED;
    }
    if (name == nullptr) {
        puts("eka_tm_subscribe: Invalid name NULL");
        return EKA_ERR_FAILED;
    }
    constexpr std::size_t kMaxNameLength = 128;
    if (strnlen(name, kMaxNameLength + 1) > kMaxNameLength) {
        puts("eka_tm_subscribe: tm name too big");
        return EKA_ERR_BAD_PARAM;
    }
    if (static_cast<int32_t>(handle->agent_queue) == -1) {
        puts("eka_tm_subscribe: invalid agent queue address ");
        return EKA_ERR_FAILED;
    }

    eka_msg request =
        eka::blank_msg(APP_TM_SUBSCRIBE_REQUEST, handle->slots[EKA_SLOT_REPLY].client_id);
    static_assert(sizeof request.body.tm_sub.channel_path == kChannelPathBuf);
    if (eka::make_channel_path(request.body.tm_sub.channel_path, name) == nullptr) {
        puts("eka_tm_subscribe: Failed to create channel name ");
        return EKA_ERR_FAILED;
    }
    SubscriptionChannel channel(request.body.tm_sub.channel_path);
    if (channel.create() != EKA_OK) {
        printf("eka_tm_subscribe: failed with error %s \n", strerror(errno));
        return EKA_ERR_FAILED;
    }

    eka::copy_text(request.body.tm_sub.item_name, name);

    const eka_timeval *exchange_timeout = timeout ? timeout : &kSubscribeExchangeTimeout;
    int agent_queue = static_cast<int>(handle->agent_queue);
    if (eka_msg_send(agent_queue, &request, sizeof request, 0, exchange_timeout) != EKA_OK) {
        // This one is printed without a line end.
        fputs("eka_tm_subscribe: failed to send APP_TM_SUBSCRIBE_REQUEST message", stdout);
        return EKA_ERR_FAILED;
    }

    eka_msg response;
    std::memset(&response, 0, sizeof response);
    int rc = eka_msg_receive(static_cast<int>(handle->slots[EKA_SLOT_REPLY].queue), &response,
                             sizeof response, nullptr, exchange_timeout);
    if (rc != EKA_OK) {
        printf("eka_tm_subscribe: failed to receive APP_TM_SUBSCRIBE_RESPONSE message error %d \n",
               rc);
        return rc;
    }
    if (response.msg_type != APP_TM_SUBSCRIBE_RESPONSE) {
        printf("eka_tm_subscribe: Invalid message received %d \n", response.msg_type);
        return EKA_ERR_FAILED;
    }
    if (response.result != 0) {
        if (response.body.tm_sub.error_number != 0)
            printf("eka_tm_subscribe: failed with error %s \n",
                   strerror(response.body.tm_sub.error_number));
        return response.result;
    }

    int32_t subscription_id = response.body.tm_sub.subscription_id;
    tm_channel_record record;
    int outcome;
    int got = eka_channel_read(&record, sizeof record, timeout, channel.fd());
    if (got < 0) {
        puts("eka_tm_subscribe: error waiting on channel");
        outcome = EKA_ERR_FAILED;
    } else if (got == EKA_CHANNEL_TIMEOUT) {
        puts("eka_tm_subscribe: timed out ");
        outcome = EKA_ERR_TIMEOUT;
    } else if (got == 0) {
        puts("eka_tm_subscribe: connection closed ");
        outcome = EKA_ERR_FAILED;
    } else {
        take_record(obj, record);
        outcome = EKA_OK;
    }

    if (subscription_id > 0) {
        request.msg_type = APP_TM_SUBSCRIBE_DONE;
        request.body.tm_sub.handle_id = static_cast<int64_t>(handle->handle_id);
        request.body.tm_sub.subscription_id = subscription_id;
        eka_msg_send(agent_queue, &request, sizeof request, 0, exchange_timeout);
    }
    return outcome;
}

} // extern "C"
