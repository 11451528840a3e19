// File transfer: ask the agent to download a file from the cloud or upload
// a local one, then wait on a channel for the agent's completion record.
// Both directions share one exchange: request 23 on the agent queue,
// response 24 on slot 0, one record on the channel, done notice 25.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "agent/channel.h"
#include "agent/exchange.h"
#include "agent/fields.h"
#include "agent/liveness.h"
#include "agent/report.h"
#include "agent/wire.h"
#include "eka_agent.h"

namespace {

using namespace eka::wire;
using eka::blank_msg;
using eka::copy_text;
using eka::report;
using eka::report_line;
using eka::report_text;

// The longest name and path accepted: the whole request field. The field
// keeps its terminator, so one character less is sent.
constexpr std::size_t kMaxDownloadName = sizeof(body_file_subscribe{}.file_name);
constexpr std::size_t kMaxPath = sizeof(body_file_subscribe{}.path);
static_assert(kMaxDownloadName == 128 && kMaxPath == 256);
constexpr eka_timeval kDefaultExchangeTimeout{30, 0};

// The destination is the whole directory, a slash and the whole name, as
// accepted above: eka_encode_abs_file_path keeps directory size - 1 and
// name size - 2 characters, so nothing accepted is cut (a cut name or
// directory would put the copy somewhere else).
constexpr std::size_t kDirField = kMaxPath + 1;
constexpr std::size_t kNameField = kMaxDownloadName + 2;
constexpr std::size_t kDestPathBuf = 400;
static_assert(kDirField + kNameField - 1 <= kDestPathBuf, "destination path buffer too small");

// The per-direction texts of the shared transfer.
struct TransferTexts {
    const char *function;       // the operation's name, for the agent-gone line
    const char *send_failed;    // text without a line end
    const char *receive_failed; // format, receive result
    const char *invalid;        // format, message type
    const char *wait_failed;    // line
    const char *timed_out;      // line
    const char *closed;         // line
};

constexpr TransferTexts kDownloadTexts{
    "eka_file_download",
    "eka_file_download : failed to send APP_FILE_SUBSCRIBE_REQUEST message",
    "eka_file_download : failed to receive APP_FILE_SUBSCRIBE_RESPONSE message error %d \n",
    "eka_file_download : Invalid message received %d \n",
    "eka_file_download: error waiting on channel",
    "eka_file_download: timed out ",
    "eka_file_download: connection closed ",
};

// The upload's wait texts lack the download's trailing blank; callers
// match both byte for byte.
constexpr TransferTexts kUploadTexts{
    "eka_file_upload",
    "eka_file_upload : failed to send APP_FILE_SUBSCRIBE_REQUEST message",
    "eka_file_upload : failed to receive APP_FILE_SUBSCRIBE_RESPONSE message error %d \n",
    "eka_file_upload : Invalid message received %d \n",
    "eka_file_upload: error waiting on channel",
    "eka_file_upload: timed out",
    "eka_file_upload: connection closed",
};

struct TransferOutcome {
    int result;
    bool record_waited; // the agent accepted and the channel wait did not time out
};

// Sends the request, takes the response on slot 0, waits on the channel
// for the record and closes the agent's transfer with a done notice. After
// a failed wait the record reads as empty.
TransferOutcome transfer(const agent_handle &handle, eka_msg &request, const eka_timeval *timeout,
                         eka::Channel &channel, file_channel_record &record,
                         const TransferTexts &texts)
{
    const eka_timeval *exchange_timeout = timeout != nullptr ? timeout : &kDefaultExchangeTimeout;
    eka_msg response;
    const eka::ExchangeResult sent = eka::exchange(handle, request, response, exchange_timeout);
    if (sent.gone()) {
        eka::report_agent_gone(texts.function);
        return {EKA_ERR_FAILED, false};
    }
    if (sent.step == eka::ExchangeResult::send_failed) {
        report_text(texts.send_failed);
        return {EKA_ERR_FAILED, false};
    }
    if (!sent.ok()) {
        report(texts.receive_failed, sent.rc);
        return {sent.rc, false};
    }
    if (response.msg_type != APP_FILE_SUBSCRIBE_RESPONSE) {
        report(texts.invalid, response.msg_type);
        return {EKA_ERR_FAILED, false};
    }
    if (response.result != 0) {
        // Both directions report the agent's refusal with the download's
        // text; callers match it byte for byte.
        if (response.body.file_sub.error_number != 0)
            report("eka_file_download: failed with error %s \n",
                   strerror(response.body.file_sub.error_number));
        return {response.result, false};
    }

    const int32_t transfer_id = response.body.file_sub.transfer_id;
    TransferOutcome outcome{EKA_OK, true};
    const eka::Watch watch{eka::agent_queue(handle), &handle};
    const int n = channel.read(record, timeout, watch);
    if (n == eka::kAgentGone) {
        // No one is left to close the transfer with.
        eka::report_agent_gone(texts.function);
        return {EKA_ERR_FAILED, false};
    }
    if (n < 0) {
        report_line(texts.wait_failed);
        // The agent's completion never came: the transfer failed, nothing is copied.
        outcome = {EKA_ERR_FAILED, false};
    } else if (n == EKA_CHANNEL_TIMEOUT) {
        report_line(texts.timed_out);
        outcome = {EKA_ERR_TIMEOUT, false};
    } else if (n == 0) {
        report_line(texts.closed);
    }

    if (transfer_id > 0) {
        request.msg_type = APP_FILE_SUBSCRIBE_DONE;
        request.body.file_sub.handle_id = handle.handle_id;
        request.body.file_sub.transfer_id = transfer_id;
        eka::send_watched(watch, eka::agent_queue(handle), request, exchange_timeout);
    }
    return outcome;
}

} // namespace

extern "C" {

int eka_file_download(agent_handle *handle, const char *name, const char *dir, const eka_timeval *timeout)
{
    if (handle == nullptr) {
        report_line("eka_file_download: Invalid handle");
        return EKA_ERR_FAILED;
    }
    if (name == nullptr) {
        report_line("eka_file_download: Invalid file name NULL");
        return EKA_ERR_FAILED;
    }
    const bool name_too_long = strnlen(name, kMaxDownloadName + 1) > kMaxDownloadName;
    if (name_too_long || (dir != nullptr && strnlen(dir, kMaxPath + 1) > kMaxPath)) {
        report_line("eka_file_download:Error: file or path name too big");
        return EKA_ERR_BAD_PARAM;
    }
    if (dir != nullptr && eka_stat(dir, EKA_STAT_OWNER_WRITE | EKA_STAT_DIRECTORY) != 0) {
        report("eka_file_download:Error: destination directory does not exists or do not have "
               "write permission %s \n",
               dir);
        return EKA_ERR_BAD_PARAM;
    }
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_file_download");
        return EKA_ERR_FAILED;
    }
    if (!eka::has_agent_queue(*handle)) {
        report_line("eka_file_download: invalid agent queue address ");
        return EKA_ERR_FAILED;
    }

    eka::Channel channel;
    if (!channel.name_for(name)) {
        report_line("eka_file_download: Failed to create channel name ");
        return EKA_ERR_FAILED;
    }
    if (channel.create() != 0) {
        report("eka_file_download: failed to create channel %s ! with error %s \n", channel.path(),
               strerror(errno));
        return EKA_ERR_FAILED;
    }

    eka_msg request = blank_msg(APP_FILE_SUBSCRIBE_REQUEST, handle->slots[EKA_SLOT_REPLY].client_id);
    body_file_subscribe &body = request.body.file_sub;
    copy_text(body.file_name, name);
    copy_text(body.path, dir);
    channel.copy_path_to(body.channel_path);
    copy_text(body.extra, nullptr);
    body.transfer_direction = kDirectionDownload;

    file_channel_record record;
    const TransferOutcome outcome = transfer(*handle, request, timeout, channel, record, kDownloadTexts);
    channel.remove();
    if (!outcome.record_waited || dir == nullptr)
        return outcome.result;

    const auto source = eka::terminated_copy(record.source_path);
    char destination[kDestPathBuf];
    eka_encode_abs_file_path(destination, dir, kDirField, name, kNameField);
    if (eka_file_copy(destination, source.data()) < 0) {
        report("failed to copy file to destination dir [ %s]. Error %s \n", dir, strerror(errno));
        return EKA_ERR_FAILED;
    }
    return EKA_OK;
}

int eka_file_upload_ex(agent_handle *handle, const char *path, const char *extra, const eka_timeval *timeout)
{
    if (handle == nullptr) {
        report_line("eka_file_upload: Invalid handle");
        return EKA_ERR_FAILED;
    }
    if (path == nullptr) {
        report_line("eka_file_upload: Invalid file_path is NULL");
        return EKA_ERR_FAILED;
    }
    if (eka_stat(path, EKA_STAT_OWNER_READ) != 0) {
        report("eka_file_upload: Error: %s file does not exists or does not have read permission \n", path);
        return EKA_ERR_BAD_PARAM;
    }
    if (eka_stat(path, EKA_STAT_DIRECTORY) == 0) {
        report("eka_file_upload: Error: can not upload a directory  %s \n", path);
        return EKA_ERR_BAD_PARAM;
    }
    if (strnlen(path, kMaxPath + 1) > kMaxPath) {
        report_line("eka_file_upload: file or path name too big");
        return EKA_ERR_BAD_PARAM;
    }
    const char *slash = std::strrchr(path, '/');
    const char *base_name = slash != nullptr ? slash + 1 : path;
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_file_upload");
        return EKA_ERR_FAILED;
    }
    if (!eka::has_agent_queue(*handle)) {
        report_line("eka_file_upload: invalid agent queue address ");
        return EKA_ERR_FAILED;
    }

    eka::Channel channel;
    if (!channel.name_for(base_name)) {
        report_line("eka_file_upload: Failed to create channel name ");
        return EKA_ERR_FAILED;
    }
    if (channel.create() != 0) {
        // No line end after this one; callers match it byte for byte.
        report("eka_file_upload: failed to create client channel with error %s", strerror(errno));
        return EKA_ERR_FAILED;
    }

    eka_msg request = blank_msg(APP_FILE_SUBSCRIBE_REQUEST, handle->slots[EKA_SLOT_REPLY].client_id);
    body_file_subscribe &body = request.body.file_sub;
    copy_text(body.file_name, base_name);
    copy_text(body.path, path);
    channel.copy_path_to(body.channel_path);
    copy_text(body.extra, extra);
    body.transfer_direction = kDirectionUpload;

    file_channel_record record; // only waited for; its content is not read
    return transfer(*handle, request, timeout, channel, record, kUploadTexts).result;
}

int eka_file_upload(agent_handle *handle, const char *path, const eka_timeval *timeout)
{
    return eka_file_upload_ex(handle, path, nullptr, timeout);
}

} // extern "C"
