// Writes the seed corpus of the fuzz targets into DIR/<target>/<name>:
//   cmake --build build --target fuzz_make_corpus
//   build/fuzz/fuzz_make_corpus fuzz/corpus
// Each seed is one well-formed or near-miss input of its target, built
// from the wire records, so that the fuzzer starts from every exchange.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "agent/wire.h"

namespace {

using namespace eka::wire;
using Bytes = std::vector<uint8_t>;

// Root directory from the command line; main sets it before any seed is written.
std::string out_dir;
// Seeds that could not be written; main turns any non-zero count into exit status 1.
int failures = 0;

// Creates the root and the target directory on every call and ignores mkdir's result, so
// directories that already exist are fine; a real problem surfaces at fopen.
void write_seed(const char *target, const char *name, const Bytes &bytes)
{
    const std::string dir = out_dir + "/" + target;
    mkdir(out_dir.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    // A short write counts as a failure just as a failed open does, and the run carries on with
    // the next seed.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        ++failures;
    }
    // The file is closed whether or not the write succeeded.
    if (f != nullptr)
        std::fclose(f);
}

eka_msg msg(int32_t type)
{
    eka_msg m;
    // Zeroing the whole record, padding included, makes each seed file the same on every run and
    // leaves every field not set by the caller at 0.
    std::memset(&m, 0, sizeof m);
    m.msg_type = type;
    return m;
}

// A selector byte, then each message whole (the last one cut to `last`).
Bytes seed(uint8_t first, std::initializer_list<eka_msg> msgs, std::size_t last = kMsgSize)
{
    Bytes out{first};
    std::size_t i = 0;
    for (const eka_msg &m : msgs) {
        const auto *p = reinterpret_cast<const uint8_t *>(&m);
        // i counts messages from 1, so only the final one is cut: with two messages and last 8,
        // the first adds kMsgSize bytes and the second adds 8.
        const bool is_last = ++i == msgs.size();
        out.insert(out.end(), p, p + (is_last ? last : kMsgSize));
    }
    return out;
}

// ---- reply: selector = the exchange, in the target's order ----
enum : uint8_t {
    // Enumerators run from 0 for kHandle to 12 for kUnregister, so their order here must match the
    // target's.
    kHandle, kPostData, kPostAlarm, kPostEvent, kInfo, kRestore, kStatus, kSubscribe,
    kDownload, kDownloadToDir, kUpload, kRegister, kUnregister
};

void reply_seeds()
{
    // A well-formed handle reply: right type, the handle tag, ids 7 and 9, and agent data 1000 to
    // 1003.
    eka_msg handle = msg(APP_HANDLE_RESPONSE);
    handle.client_id = 100;
    handle.body.handle.tag = EKA_AGENT_HANDLE_TAG;
    handle.body.handle.handle_id = 7;
    handle.body.handle.handle_extra = 9;
    for (int i = 0; i < 4; ++i)
        handle.body.handle.agent_data[i] = 1000 + i;
    write_seed("reply", "handle_ok", seed(kHandle, {handle}));
    // A copy of the good reply with a wrong tag and a negative id, everything else unchanged.
    eka_msg odd = handle;
    odd.body.handle.tag = 0x12345678;
    odd.body.handle.handle_id = -1;
    write_seed("reply", "handle_bad_tag_negative_id", seed(kHandle, {odd}));
    write_seed("reply", "handle_wrong_type", seed(kHandle, {msg(APP_TM_POST_RESPONSE)}));
    // Only the selector and the first 8 bytes of the record.
    write_seed("reply", "handle_short", seed(kHandle, {handle}, 8));
    // A good handle reply followed by a second message of another type.
    write_seed("reply", "handle_then_stale_reply", seed(kHandle, {handle, msg(APP_INFO_RESPONSE)}));

    // Each entry gives a seed name, the exchange selector and the value placed in
    // body.post.status.
    const struct {
        const char *name;
        uint8_t exchange;
        int32_t status;
    } posts[] = {
        {"post_data_accepted", kPostData, 0},   {"post_alarm_refused_3", kPostAlarm, 3},
        {"post_event_refused_36", kPostEvent, 36}, {"post_data_denied", kPostData, -1015},
        {"post_alarm_other", kPostAlarm, 1},
    };
    for (const auto &p : posts) {
        eka_msg m = msg(APP_TM_POST_RESPONSE);
        m.body.post.status = p.status;
        write_seed("reply", p.name, seed(p.exchange, {m}));
    }
    write_seed("reply", "post_wrong_type", seed(kPostEvent, {msg(APP_INFO_RESPONSE)}));

    eka_msg info = msg(APP_INFO_RESPONSE);
    for (int i = 0; i < 4; ++i)
        info.body.info[i] = i + 1;
    write_seed("reply", "info_ok", seed(kInfo, {info}));
    // The same info reply cut to 52 bytes.
    write_seed("reply", "info_short", seed(kInfo, {info}, 52));
    write_seed("reply", "restore_ok", seed(kRestore, {msg(APP_RESTORE_FACTORY_RESPONSE)}));
    write_seed("reply", "restore_wrong_type", seed(kRestore, {msg(APP_STATUS_RESPONSE)}));

    eka_msg status = msg(APP_STATUS_RESPONSE);
    std::strcpy(status.body.status_text, "all good");
    write_seed("reply", "status_ok", seed(kStatus, {status}));
    // The status field is filled with 'x' to its end, with no terminator, and result becomes 256.
    status.result = 256;
    std::memset(status.body.status_text, 'x', sizeof status.body.status_text);
    write_seed("reply", "status_unterminated", seed(kStatus, {status}));
    // The selector byte alone, with no message after it.
    write_seed("reply", "status_empty_message", Bytes{kStatus});

    eka_msg sub = msg(APP_TM_SUBSCRIBE_RESPONSE);
    sub.body.tm_sub.subscription_id = 3;
    write_seed("reply", "subscribe_ok", seed(kSubscribe, {sub}));
    // sub is reused: the refused seed adds result -5 and error number 2, and the next one changes
    // only the error number.
    sub.result = -5;
    sub.body.tm_sub.error_number = 2;
    write_seed("reply", "subscribe_refused", seed(kSubscribe, {sub}));
    sub.body.tm_sub.error_number = -99999;
    write_seed("reply", "subscribe_odd_errno", seed(kSubscribe, {sub}));
    write_seed("reply", "subscribe_wrong_type", seed(kSubscribe, {msg(APP_TM_POST_RESPONSE)}));

    eka_msg file = msg(APP_FILE_SUBSCRIBE_RESPONSE);
    file.body.file_sub.transfer_id = 4;
    write_seed("reply", "download_ok", seed(kDownload, {file}));
    write_seed("reply", "download_to_dir_ok", seed(kDownloadToDir, {file}));
    write_seed("reply", "upload_ok", seed(kUpload, {file}));
    // Built from a fresh record, not from file, so its transfer_id stays 0.
    eka_msg refused = msg(APP_FILE_SUBSCRIBE_RESPONSE);
    refused.result = 13;
    refused.body.file_sub.error_number = 13;
    write_seed("reply", "download_refused", seed(kDownloadToDir, {refused}));
    write_seed("reply", "upload_wrong_type", seed(kUpload, {msg(APP_TM_SUBSCRIBE_RESPONSE)}));

    eka_msg reg = msg(APP_ACTION_REGISTRATION_RESPONSE);
    reg.client_id = 101;
    write_seed("reply", "register_ok", seed(kRegister, {reg}));
    reg.result = -3;
    write_seed("reply", "register_refused", seed(kRegister, {reg}));
    write_seed("reply", "register_other_type", seed(kRegister, {msg(APP_INFO_RESPONSE)}));
    eka_msg unreg = msg(APP_ACTION_UNREGISTRATION_RESPONSE);
    unreg.result = 5;
    write_seed("reply", "unregister_result", seed(kUnregister, {unreg}));
    // Two execute requests arrive where the unregistration answer is expected.
    write_seed("reply", "unregister_pending_invocations",
               seed(kUnregister, {msg(APP_ACTION_EXECUTE_REQUEST), msg(APP_ACTION_EXECUTE_REQUEST)}));
    write_seed("reply", "unregister_wrong_type", seed(kUnregister, {msg(APP_TM_POST_RESPONSE)}));
}

// ---- execute: flags 1 callback handed back, 2 command, 4 shell fails ----
void execute_seeds()
{
    // The selector is a bit set, so 3 below means flags 1 and 2, and 5 means flags 1 and 4.
    eka_msg call = msg(APP_ACTION_EXECUTE_REQUEST);
    std::strcpy(call.body.action.app_name, "app");
    std::strcpy(call.body.action.arguments, "x y");
    write_seed("execute", "invoke", seed(1, {call}));
    write_seed("execute", "invoke_with_command", seed(3, {call}));
    write_seed("execute", "invoke_shell_fails", seed(5, {call}));
    // Selector 0 sets no flag at all.
    write_seed("execute", "invoke_unknown_callback", seed(0, {call}));
    eka_msg other = call;
    std::strcpy(other.body.action.app_name, "other");
    write_seed("execute", "invoke_other_app", seed(1, {other}));
    eka_msg full = call;
    // Both name and argument fields are filled to their ends, leaving no terminator in either.
    std::memset(full.body.action.app_name, 'a', sizeof full.body.action.app_name);
    std::memset(full.body.action.arguments, 'b', sizeof full.body.action.arguments);
    write_seed("execute", "invoke_unterminated", seed(1, {full}));
    // The invocation cut to 84 bytes.
    write_seed("execute", "invoke_short", seed(1, {call}, 84));
    write_seed("execute", "unregistered", seed(1, {msg(APP_ACTION_UNREGISTRATION_RESPONSE)}));
    // An unrelated message comes before the invocation.
    write_seed("execute", "other_type_then_invoke", seed(1, {msg(APP_INFO_RESPONSE), call}));
}

// ---- channel: selector 0 show item, 1 use item, 2 download to a
//      directory, 3 download, 4 upload; then the record ----
Bytes record_seed(uint8_t first, const void *record, std::size_t size)
{
    // The selector byte, then size raw bytes of the record, which may be shorter than the record
    // itself.
    Bytes out{first};
    const auto *p = static_cast<const uint8_t *>(record);
    out.insert(out.end(), p, p + size);
    return out;
}

void channel_seeds()
{
    tm_channel_record rec;
    // Zeroed first, so the strings copied in below stay terminated.
    std::memset(&rec, 0, sizeof rec);
    eka_tm_data &d = rec.object;
    d.hdr.tag = EKA_TM_OBJECT_TAG;
    d.hdr.kind = EKA_TM_DATA;
    std::strcpy(d.hdr.name, "item");
    d.hdr.priority = 1;
    d.desc.datatype = EKA_TM_STRING;
    std::strcpy(d.text_value, "hello");
    write_seed("channel", "show_string", record_seed(0, &rec, sizeof rec));
    // The record is reused: "hello" stays in text_value while the type changes to double.
    d.desc.datatype = EKA_TM_DOUBLE;
    d.desc.value.number = 21.5;
    write_seed("channel", "show_double", record_seed(0, &rec, sizeof rec));
    d.desc.datatype = EKA_TM_BOOL;
    // Clears the 21.5 left in number by the previous seed before the flag is set.
    d.desc.value.number = 0;
    d.desc.value.flag = 1;
    write_seed("channel", "use_bool", record_seed(1, &rec, sizeof rec));
    d.desc.datatype = 9;
    write_seed("channel", "show_unknown_type", record_seed(0, &rec, sizeof rec));
    // Every byte becomes 'z' and only the type is set back, so no string field in this record or
    // the short seed after it has a terminator.
    std::memset(&rec, 'z', sizeof rec);
    d.desc.datatype = EKA_TM_STRING;
    write_seed("channel", "use_unterminated", record_seed(1, &rec, sizeof rec));
    // The same record cut to 300 bytes.
    write_seed("channel", "show_short", record_seed(0, &rec, 300));

    file_channel_record file;
    std::memset(&file, 0, sizeof file);
    std::strcpy(file.source_path, "src");
    write_seed("channel", "download_to_dir", record_seed(2, &file, sizeof file));
    std::strcpy(file.source_path, "missing");
    write_seed("channel", "download_missing_source", record_seed(2, &file, sizeof file));
    // The path fills its field with no terminator, and the download and upload seeds after it
    // reuse that record.
    std::memset(file.source_path, 'p', sizeof file.source_path);
    write_seed("channel", "download_unterminated", record_seed(2, &file, sizeof file));
    write_seed("channel", "download", record_seed(3, &file, sizeof file));
    write_seed("channel", "upload", record_seed(4, &file, sizeof file));
}

// ---- cli: flags 1 debug, 2 shell fails; then NUL-separated words ----
Bytes words(uint8_t flags, std::initializer_list<const char *> list)
{
    // The flags byte, then the words joined by single NUL bytes with none after the last: words(0,
    // {"file", "help"}) gives 0, file, 0, help, ten bytes in all.
    Bytes out{flags};
    bool first = true;
    for (const char *w : list) {
        if (!first)
            out.push_back(0);
        first = false;
        out.insert(out.end(), w, w + std::strlen(w));
    }
    return out;
}

void cli_seeds()
{
    // Each entry becomes one file named after it under cli.
    const struct {
        const char *name;
        Bytes input;
    } seeds[] = {
        {"help", words(0, {"help"})},
        {"too_few", words(0, {"dataitem"})},
        {"unknown_group", words(1, {"foo", "bar"})},
        {"group_help", words(0, {"file", "help"})},
        {"create_double", words(0, {"dataitem", "create", "-n", "temp", "-t", "double", "-v", "21.5",
                                    "-p", "high"})},
        {"setval_int", words(1, {"dataitem", "setval", "-n", "t", "--ty", "int", "-v", "3000000000"})},
        {"setval_bool", words(0, {"dataitem", "setval", "--name=t", "-t", "bool", "-v", "2"})},
        {"setval_string", words(0, {"dataitem", "setval", "-n", "t", "-t", "string", "-v", "hi"})},
        {"create_missing_type", words(0, {"dataitem", "create", "-n", "t", "-v", "1"})},
        {"subscribe_out_command", words(1, {"dataitem", "subscribe", "-n", "item", "-o", "-T", "5",
                                            "-c", "echo changed"})},
        {"subscribe_negative_timeout", words(0, {"dataitem", "subscribe", "-n", "item", "-T", "-1"})},
        {"ambiguous_option", words(0, {"dataitem", "create", "--t", "x"})},
        {"alarm", words(0, {"alarm", "send", "-n", "a", "-d", "desc", "-c", "cond", "-s", "abc"})},
        {"event", words(0, {"event", "send", "-n", "e", "--description", "d"})},
        {"event_bad_option", words(0, {"event", "send", "-n", "a", "-x"})},
        {"event_missing_value", words(0, {"event", "send", "-n"})},
        {"action", words(0, {"action", "subscribe", "-n", "app"})},
        {"action_command_fails", words(2, {"action", "subscribe", "-n", "app", "-c", "run"})},
        {"file_upload", words(0, {"file", "subscribe", "-n", "/etc/passwd", "-U", "-T", "5",
                                  "-c", "done"})},
        {"file_download", words(1, {"file", "subscribe", "-n", "f", "-D", "-p", "/tmp"})},
        {"file_relative_path", words(0, {"file", "subscribe", "-n", "f", "-D", "-p", "tmp"})},
        {"file_no_direction", words(0, {"file", "subscribe", "-n", "f"})},
        {"utils_show", words(1, {"utils", "show", "-x"})},
    };
    for (const auto &s : seeds)
        write_seed("cli", s.name, s.input);
}

} // namespace

int main(int argc, char **argv)
{
    // Exactly one argument, the output directory, is accepted.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    // Every group is written even after failures, since write_seed only counts them.
    reply_seeds();
    execute_seeds();
    channel_seeds();
    cli_seeds();
    // Status 0 only when every seed file was written in full.
    return failures == 0 ? 0 : 1;
}
