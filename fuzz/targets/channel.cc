// The records that the agent writes into a channel: the new state of a
// subscribed data item and the completion of a file transfer. The first
// byte picks the operation; the rest of the input is the record, cut to
// the record's size and padded with zeros (the agent writes a record in
// one piece; a record cut short is the subject of its own tests). The
// agent accepts each request and writes the record before it answers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/agent.h"
#include "support/target.h"
#include "voza.h"

namespace {

using namespace eka::wire;

constexpr eka_timeval kTimeout{5, 0};

enum Operation : uint8_t {
    kShowItem,      // dataitem subscribe -o of the command layer
    kUseItem,       // the received object read, attached to an alarm, posted
    kDownloadToDir, // the record names the file to copy
    kDownload,
    kUpload,
    kOperations
};

const char *const kChannels[] = {"item", "fz", "upload"};

struct Files {
    std::string dir;      // the scratch directory, with a trailing slash
    std::string upload;   // a readable file
    std::string download; // a writable directory
};

const Files &files()
{
    static const Files *f = [] {
        auto *made = new Files;
        made->dir = std::string(fuzz::scratch_dir()) + "/";
        made->upload = made->dir + "upload";
        made->download = made->dir + "dst";
        for (const char *name : {"upload", "src"}) {
            if (FILE *out = std::fopen((made->dir + name).c_str(), "w")) {
                std::fputs("payload\n", out);
                std::fclose(out);
            }
        }
        mkdir(made->download.c_str(), 0700);
        return made;
    }();
    return *f;
}

// Keeps a download's source inside the scratch directory: the record's
// path is put behind the directory's name with every slash made "_", and
// is cut where the field ends, terminated or not as the input has it.
void confine_source(file_channel_record &record)
{
    const std::string &dir = files().dir;
    char theirs[sizeof record.source_path];
    std::memcpy(theirs, record.source_path, sizeof theirs);
    std::size_t at = dir.size() < sizeof theirs ? dir.size() : sizeof theirs;
    std::memcpy(record.source_path, dir.data(), at);
    for (std::size_t i = 0; at < sizeof record.source_path; ++i, ++at)
        record.source_path[at] = theirs[i] == '/' ? '_' : theirs[i];
}

void use_item(agent_handle *handle)
{
    eka_tm_object *obj = eka_tm_create("data-tm", "item");
    if (eka_tm_subscribe(handle, obj, "item", &kTimeout) == 0) {
        char *text = nullptr;
        int32_t type = -1;
        double number = 0;
        bool flag = false;
        eka_timeval stamp{};
        if (eka_tm_getvalue_string(obj, "name", &text) == 0)
            std::printf("%s\n", text);
        eka_tm_getvalue_int(obj, "datatype", &type);
        if (eka_tm_getvalue_string(obj, "data", &text) == 0)
            std::printf("%s\n", text);
        eka_tm_getvalue_double(obj, "data", &number);
        eka_tm_getvalue_bool(obj, "data", &flag);
        eka_tm_getvalue_int(obj, "priority", &type);
        eka_tm_gettimestamp(obj, &stamp);

        // Attached to an alarm and taken back, then posted again.
        eka_tm_object *alarm = eka_tm_create("alarm-tm", "alarm");
        eka_tm_object *copy = eka_tm_create("data-tm", "copy");
        if (eka_tm_setaux(alarm, "aux-data-tm", obj) == 0 &&
            eka_tm_getaux(alarm, "aux-data-tm", copy) == 0 &&
            eka_tm_getvalue_string(copy, "name", &text) == 0)
            std::printf("%s\n", text);
        eka_tm_post(handle, alarm, 0, nullptr);
        eka_tm_post(handle, obj, 0, nullptr);
        eka_tm_destroy(copy);
        eka_tm_destroy(alarm);
    }
    eka_tm_destroy(obj);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Agent &agent = fuzz::Agent::get();
    const Files &f = files();
    fuzz::Input in(data, size);
    const auto operation = static_cast<Operation>(in.byte() % kOperations);
    const bool item = operation == kShowItem || operation == kUseItem;

    static fuzz::Script script;
    script = fuzz::Script{};
    eka_msg accepted;
    if (item) {
        script.request_type = APP_TM_SUBSCRIBE_REQUEST;
        accepted = fuzz::Agent::make(APP_TM_SUBSCRIBE_RESPONSE);
        accepted.body.tm_sub.subscription_id = 3;
    } else {
        script.request_type = APP_FILE_SUBSCRIBE_REQUEST;
        accepted = fuzz::Agent::make(APP_FILE_SUBSCRIBE_RESPONSE);
        accepted.body.file_sub.transfer_id = 4;
    }
    script.add_reply(accepted);

    // A whole record: the input, then zeros.
    union {
        tm_channel_record tm;
        file_channel_record file;
    } record;
    std::memset(&record, 0, sizeof record);
    const uint8_t *bytes;
    const std::size_t record_size = item ? sizeof record.tm : sizeof record.file;
    const std::size_t taken = in.take(record_size, &bytes);
    if (taken > 0)
        std::memcpy(&record, bytes, taken);
    if (operation == kDownloadToDir)
        confine_source(record.file);
    script.set_record(&record, record_size);

    agent_handle *handle = fuzz::handle();
    agent.arm(script);
    switch (operation) {
    case kShowItem:
        voza_dataitem_subscribe("item", static_cast<int>(kTimeout.sec), 1);
        break;
    case kUseItem:
        use_item(handle);
        break;
    case kDownloadToDir:
        eka_file_download(handle, "fz", f.download.c_str(), &kTimeout);
        // The copy, when the download gave one, and nothing else.
        unlink((f.download + "/fz").c_str());
        fuzz::expect_empty_dir(f.download.c_str());
        break;
    case kDownload:
        eka_file_download(handle, "fz", nullptr, &kTimeout);
        break;
    case kUpload:
        eka_file_upload(handle, f.upload.c_str(), &kTimeout);
        break;
    default:
        break;
    }

    agent.settle();
    fuzz::drain(handle);
    fuzz::expect_no_channels(kChannels, sizeof kChannels / sizeof kChannels[0]);
    return 0;
}
