// Every reply that the client reads on its queues (the invocation has a
// target of its own). The first byte picks the exchange; the rest of the
// input, cut into whole messages, is what the agent sends back for it.
// The handle comes from a well-behaved agent and is kept from run to run,
// but for the handle exchange itself, which obtains and releases its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/agent.h"
#include "support/target.h"
#include "voza.h"

namespace {

using namespace eka::wire;

// Replies come at once; the time-out only bounds a fault of the target.
constexpr eka_timeval kTimeout{5, 0};

enum Exchange : uint8_t {
    kHandle,
    kPostData,
    kPostAlarm,
    kPostEvent,
    kInfo,
    kRestore,
    kStatus,
    kSubscribe,
    kDownload,
    kDownloadToDir,
    kUpload,
    kRegister,
    kUnregister,
    kExchanges
};

constexpr int32_t kRequestOf[kExchanges] = {
    APP_HANDLE_REQUEST,         APP_TM_POST_DATA_REQUEST,   APP_TM_POST_ALARM_REQUEST,
    APP_TM_POST_EVENT_REQUEST,  APP_INFO_REQUEST,           APP_RESTORE_FACTORY_REQUEST,
    APP_STATUS_REQUEST,         APP_TM_SUBSCRIBE_REQUEST,   APP_FILE_SUBSCRIBE_REQUEST,
    APP_FILE_SUBSCRIBE_REQUEST, APP_FILE_SUBSCRIBE_REQUEST, APP_ACTION_REGISTRATION_REQUEST,
    APP_ACTION_UNREGISTRATION_REQUEST,
};

const char *const kChannels[] = {"item", "fz", "upload"};

int ignore_action(uint64_t, const char *, const char *) { return 0; }

struct Files {
    std::string upload;   // a readable file
    std::string download; // a writable directory
};

const Files &files()
{
    static const Files *f = [] {
        auto *made = new Files;
        const std::string dir = fuzz::scratch_dir();
        made->upload = dir + "/upload";
        made->download = dir + "/dst";
        if (FILE *out = std::fopen(made->upload.c_str(), "w")) {
            std::fputs("payload\n", out);
            std::fclose(out);
        }
        mkdir(made->download.c_str(), 0700);
        return made;
    }();
    return *f;
}

void read_back(eka_tm_object *obj)
{
    int32_t type = -1;
    if (eka_tm_getvalue_int(obj, "datatype", &type) != 0)
        return;
    char *text = nullptr;
    double number = 0;
    bool flag = false;
    if (eka_tm_getvalue_string(obj, "name", &text) == 0)
        std::printf("%s\n", text);
    if (eka_tm_getvalue_string(obj, "data", &text) == 0)
        std::printf("%s\n", text);
    if (eka_tm_getvalue_double(obj, "data", &number) == 0)
        std::printf("%f\n", number);
    if (eka_tm_getvalue_bool(obj, "data", &flag) == 0)
        std::printf("%d\n", flag);
}

// The handle exchange, and what the client then does with the handle.
void run_handle(fuzz::Agent &agent, const fuzz::Script &script)
{
    voza_exit();
    agent.arm(script);
    if (voza_init() == 0) {
        // Go on with what the agent handed out: its tag and numbers.
        agent_handle *handle = voza_get_handle();
        agent_info info;
        eka_getinfo(handle, &info);
        eka_mq_attr attr{nullptr, 1, 64, O_RDONLY | O_CREAT | O_EXCL, 0600};
        eka_client_mq_create(handle, EKA_SLOT_2, &attr);
    }
    agent.settle();
    const fuzz::QueueNames held = fuzz::queue_names(voza_get_handle());
    voza_exit();
    fuzz::expect_released(held);
}

void run(Exchange exchange, fuzz::Agent &agent, const fuzz::Script &script)
{
    agent_handle *handle = fuzz::handle();
    switch (exchange) {
    case kPostData:
    case kPostAlarm:
    case kPostEvent: {
        const char *kind = exchange == kPostData    ? "data-tm"
                           : exchange == kPostAlarm ? "alarm-tm"
                                                    : "event-tm";
        eka_tm_object *obj = eka_tm_create(kind, "fz");
        agent.arm(script);
        eka_tm_post(handle, obj, 0, nullptr);
        eka_tm_destroy(obj);
        break;
    }
    case kInfo: {
        agent_info info;
        agent.arm(script);
        eka_getinfo(handle, &info);
        break;
    }
    case kRestore:
        agent.arm(script);
        eka_restore_factory_software_image(handle);
        break;
    case kStatus:
        agent.arm(script);
        voza_utils_status();
        break;
    case kSubscribe: {
        eka_tm_object *obj = eka_tm_create("data-tm", "item");
        agent.arm(script);
        if (eka_tm_subscribe(handle, obj, "item", &kTimeout) == 0)
            read_back(obj);
        eka_tm_destroy(obj);
        break;
    }
    case kDownload:
        agent.arm(script);
        eka_file_download(handle, "fz", nullptr, &kTimeout);
        break;
    case kDownloadToDir: {
        const Files &f = files();
        agent.arm(script);
        eka_file_download(handle, "fz", f.download.c_str(), &kTimeout);
        // The copy, when the download gave one, and nothing else.
        unlink((f.download + "/fz").c_str());
        fuzz::expect_empty_dir(f.download.c_str());
        break;
    }
    case kUpload:
        agent.arm(script);
        eka_file_upload_ex(handle, files().upload.c_str(), "extra", &kTimeout);
        break;
    case kRegister:
        agent.arm(script);
        eka_reg_app_ex_handler(handle, ignore_action, "app");
        break;
    case kUnregister:
        eka_reg_app_ex_handler(handle, ignore_action, "app");
        agent.arm(script);
        eka_action_unsubscribe(handle, "app");
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Agent &agent = fuzz::Agent::get();
    fuzz::Input in(data, size);
    const auto exchange = static_cast<Exchange>(in.byte() % kExchanges);

    static fuzz::Script script;
    script = fuzz::Script{};
    script.request_type = kRequestOf[exchange];
    if (exchange == kUnregister) {
        // Ends the receive loop, which otherwise waits for its time-out.
        fuzz::add_replies(script, in, 1);
        script.add_reply(fuzz::Agent::make(APP_ACTION_UNREGISTRATION_RESPONSE));
    } else {
        fuzz::add_replies(script, in);
    }

    if (exchange == kHandle) {
        run_handle(agent, script);
        return 0;
    }
    run(exchange, agent, script);
    agent.settle();
    fuzz::drain(voza_get_handle());
    fuzz::expect_no_channels(kChannels, sizeof kChannels / sizeof kChannels[0]);
    return 0;
}
