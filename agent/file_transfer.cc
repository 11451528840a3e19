// File transfer: ask the agent to download a file from the cloud or upload
// a local one, then wait on a channel for the agent's completion record.
// Both directions share one exchange: request 23 on the agent queue,
// response 24 on slot 0, one record on the channel, done notice 25.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "agent/channel_path.h"
#include "agent/fields.h"
#include "agent/wire.h"
#include "eka_agent.h"

namespace {

using namespace eka::wire;
using eka::blank_msg;
using eka::copy_text;

constexpr std::size_t kMaxDownloadName = 128;
constexpr std::size_t kMaxPath = 256;
constexpr eka_timeval kDefaultExchangeTimeout{30, 0};

// The destination is the whole directory, a slash and the whole name, as
// accepted above: eka_encode_abs_file_path keeps directory size - 1 and
// name size - 2 characters, so nothing accepted is cut (a cut name or
// directory would put the copy somewhere else).
constexpr std::size_t kDirField = kMaxPath + 1;
constexpr std::size_t kNameField = kMaxDownloadName + 2;
constexpr std::size_t kDestPathBuf = 400;
static_assert(kDirField + kNameField - 1 <= kDestPathBuf, "destination path buffer too small");

// The per-direction texts of the shared exchange.
struct ExchangeTexts {
    const char *send_failed;    // line
    const char *receive_failed; // format, receive result
    const char *invalid;        // format, message type
    const char *wait_failed;    // line
    const char *timed_out;      // line
    const char *closed;         // line
};

constexpr ExchangeTexts kDownloadTexts{
    "eka_file_download : failed to send APP_FILE_SUBSCRIBE_REQUEST message",
    "eka_file_download : failed to receive APP_FILE_SUBSCRIBE_RESPONSE message error %d \n",
    "eka_file_download : Invalid message received %d \n",
    "eka_file_download: error waiting on channel",
    "eka_file_download: timed out ",
    "eka_file_download: connection closed ",
};

constexpr ExchangeTexts kUploadTexts{
    "eka_file_upload : failed to send APP_FILE_SUBSCRIBE_REQUEST message",
    "eka_file_upload : failed to receive APP_FILE_SUBSCRIBE_RESPONSE message error %d \n",
    "eka_file_upload : Invalid message received %d \n",
    "eka_file_upload: error waiting on channel",
    "eka_file_upload: timed out",
    "eka_file_upload: connection closed",
};

// A transfer's channel. It lives from its creation to the end of the
// transfer and is closed and removed on every path (the path only when the
// close succeeded, as the descriptor may still be in use otherwise).
class Channel {
public:
    explicit Channel(const char *path) : path_(path) {}
    ~Channel() { remove(); }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    int create()
    {
        int fd = kNotStored;
        const int rc = eka_create_channel(path_, &fd, O_RDWR, 0660, 0);
        if (rc == 0) {
            fd_ = fd;
        } else if (fd == -1) {
            // The FIFO was made but could not be opened: it is ours to remove.
            const int saved = errno;
            eka_unlink_channel(path_);
            errno = saved;
        }
        return rc;
    }

    int fd() const { return fd_; }

    void remove()
    {
        if (fd_ < 0)
            return;
        if (eka_channel_close(fd_) == 0)
            eka_unlink_channel(path_);
        fd_ = -1;
    }

private:
    static constexpr int kNotStored = -2;
    const char *path_;
    int fd_ = -1;
};

struct ExchangeOutcome {
    int result;
    bool record_waited; // the agent accepted and the channel wait did not time out
};

// Sends the request, takes the response on slot 0, waits on the channel
// for the record and closes the agent's transfer with a done notice.
ExchangeOutcome exchange(const agent_handle *handle, eka_msg &request, const eka_timeval *timeout,
                         const Channel &channel, file_channel_record &record,
                         const ExchangeTexts &texts)
{
    const eka_timeval *exchange_timeout = timeout != nullptr ? timeout : &kDefaultExchangeTimeout;
    const int agent_queue = static_cast<int>(handle->agent_queue);

    if (eka_msg_send(agent_queue, &request, sizeof request, 0, exchange_timeout) != 0) {
        puts(texts.send_failed);
        return {EKA_ERR_FAILED, false};
    }
    // A short response fills only the front; the rest reads as zero.
    eka_msg response = blank_msg(0);
    const int rc = eka_msg_receive(static_cast<int>(handle->slots[EKA_SLOT_REPLY].queue), &response,
                                   sizeof response, nullptr, exchange_timeout);
    if (rc != 0) {
        printf(texts.receive_failed, rc);
        return {rc, false};
    }
    if (response.msg_type != APP_FILE_SUBSCRIBE_RESPONSE) {
        printf(texts.invalid, response.msg_type);
        return {EKA_ERR_FAILED, false};
    }
    if (response.result != 0) {
        // Both directions report the agent's refusal with this text.
        if (response.body.file_sub.error_number != 0)
            printf("eka_file_download: failed with error %s \n",
                   strerror(response.body.file_sub.error_number));
        return {response.result, false};
    }

    const int32_t transfer_id = response.body.file_sub.transfer_id;
    ExchangeOutcome outcome{EKA_OK, true};
    const int n = eka_channel_read(&record, sizeof record, timeout, channel.fd());
    if (n < 0) {
        puts(texts.wait_failed);
        // The agent's completion never came: the transfer failed, nothing is copied.
        outcome = {EKA_ERR_FAILED, false};
    } else if (n == EKA_CHANNEL_TIMEOUT) {
        puts(texts.timed_out);
        outcome = {EKA_ERR_TIMEOUT, false};
    } else if (n == 0) {
        puts(texts.closed);
    }

    if (transfer_id > 0) {
        request.msg_type = APP_FILE_SUBSCRIBE_DONE;
        request.body.file_sub.handle_id = handle->handle_id;
        request.body.file_sub.transfer_id = transfer_id;
        eka_msg_send(agent_queue, &request, sizeof request, 0, exchange_timeout);
    }
    return outcome;
}

} // namespace

extern "C" {

int eka_file_download(agent_handle *handle, const char *name, const char *dir, const eka_timeval *timeout)
{
    if (handle == nullptr) {
        puts("eka_file_download: Invalid handle");
        return EKA_ERR_FAILED;
    }
    if (name == nullptr) {
        puts("eka_file_download: Invalid file name NULL");
        return EKA_ERR_FAILED;
    }
    const bool name_too_long = strnlen(name, kMaxDownloadName + 1) > kMaxDownloadName;
    if (name_too_long || (dir != nullptr && strnlen(dir, kMaxPath + 1) > kMaxPath)) {
        puts("eka_file_download:Error: file or path name too big");
        return EKA_ERR_BAD_PARAM;
    }
    if (dir != nullptr && eka_stat(dir, EKA_STAT_OWNER_WRITE | EKA_STAT_DIRECTORY) != 0) {
        printf("eka_file_download:Error: destination directory does not exists or do not have "
               "write permission %s \n",
               dir);
        return EKA_ERR_BAD_PARAM;
    }
    if (static_cast<int32_t>(handle->agent_queue) == -1) {
        puts("eka_file_download: invalid agent queue address ");
        return EKA_ERR_FAILED;
    }

    eka_msg request = blank_msg(APP_FILE_SUBSCRIBE_REQUEST);
    if (eka::make_channel_path(request.body.file_sub.channel_path, name) == nullptr) {
        puts("eka_file_download: Failed to create channel name ");
        return EKA_ERR_FAILED;
    }
    Channel channel(request.body.file_sub.channel_path);
    if (channel.create() != 0) {
        printf("eka_file_download: failed to create channel %s ! with error %s \n",
               request.body.file_sub.channel_path, strerror(errno));
        return EKA_ERR_FAILED;
    }

    body_file_subscribe &body = request.body.file_sub;
    copy_text(body.file_name, name);
    copy_text(body.path, dir);
    copy_text(body.extra, nullptr);
    body.transfer_direction = kDirectionDownload;
    request.client_id = handle->slots[EKA_SLOT_REPLY].client_id;

    file_channel_record record;
    std::memset(&record, 0, sizeof record);
    const ExchangeOutcome outcome = exchange(handle, request, timeout, channel, record, kDownloadTexts);
    channel.remove();
    if (!outcome.record_waited || dir == nullptr)
        return outcome.result;

    // The agent's path need not be terminated inside its field.
    char source[sizeof record.source_path + 1];
    const std::size_t source_len = strnlen(record.source_path, sizeof record.source_path);
    std::memcpy(source, record.source_path, source_len);
    source[source_len] = '\0';

    char destination[kDestPathBuf];
    eka_encode_abs_file_path(destination, dir, kDirField, name, kNameField);
    if (eka_file_copy(destination, source) < 0) {
        printf("failed to copy file to destination dir [ %s]. Error %s \n", dir, strerror(errno));
        return EKA_ERR_FAILED;
    }
    return EKA_OK;
}

int eka_file_upload_ex(agent_handle *handle, const char *path, const char *extra, const eka_timeval *timeout)
{
    if (handle == nullptr) {
        puts("eka_file_upload: Invalid handle");
        return EKA_ERR_FAILED;
    }
    if (path == nullptr) {
        puts("eka_file_upload: Invalid file_path is NULL");
        return EKA_ERR_FAILED;
    }
    if (eka_stat(path, EKA_STAT_OWNER_READ) != 0) {
        printf("eka_file_upload: Error: %s file does not exists or does not have read permission \n", path);
        return EKA_ERR_BAD_PARAM;
    }
    if (eka_stat(path, EKA_STAT_DIRECTORY) == 0) {
        printf("eka_file_upload: Error: can not upload a directory  %s \n", path);
        return EKA_ERR_BAD_PARAM;
    }
    if (strnlen(path, kMaxPath + 1) > kMaxPath) {
        puts("eka_file_upload: file or path name too big");
        return EKA_ERR_BAD_PARAM;
    }
    const char *slash = std::strrchr(path, '/');
    const char *base_name = slash != nullptr ? slash + 1 : path;
    if (static_cast<int32_t>(handle->agent_queue) == -1) {
        puts("eka_file_upload: invalid agent queue address ");
        return EKA_ERR_FAILED;
    }

    eka_msg request = blank_msg(APP_FILE_SUBSCRIBE_REQUEST);
    if (eka::make_channel_path(request.body.file_sub.channel_path, base_name) == nullptr) {
        puts("eka_file_upload: Failed to create channel name ");
        return EKA_ERR_FAILED;
    }
    Channel channel(request.body.file_sub.channel_path);
    if (channel.create() != 0) {
        printf("eka_file_upload: failed to create client channel with error %s", strerror(errno));
        return EKA_ERR_FAILED;
    }

    body_file_subscribe &body = request.body.file_sub;
    copy_text(body.file_name, base_name);
    copy_text(body.path, path);
    copy_text(body.extra, extra);
    body.transfer_direction = kDirectionUpload;
    request.client_id = handle->slots[EKA_SLOT_REPLY].client_id;

    file_channel_record record; // only waited for; its content is not read
    std::memset(&record, 0, sizeof record);
    return exchange(handle, request, timeout, channel, record, kUploadTexts).result;
}

int eka_file_upload(agent_handle *handle, const char *path, const eka_timeval *timeout)
{
    return eka_file_upload_ex(handle, path, nullptr, timeout);
}

} // extern "C"
