// The command layer's action and file subscriptions: the handler's command
// line, the refusal of a foreign application name, failing commands, and
// the failure lines of the file operations, against the fake agent.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "client/subscriptions.h"
#include "support/fake_agent.h"
#include "voza.h"

namespace {

namespace fs = std::filesystem;
using namespace eka::wire;
using testsupport::FakeAgent;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string built(const char *command, const char *app, const char *args)
{
    char buf[voza::kActionCmdlineBuf];
    std::memset(buf, 'x', sizeof buf);
    voza::build_action_cmdline(buf, sizeof buf, command, app, args);
    return buf;
}

TEST(ActionCommandLine, IsBuiltFromTheCommandOrTheNameAndArguments)
{
    const struct {
        const char *command, *args;
        std::string expected;
    } cases[] = {
        {nullptr, "-v --fast", "app -v --fast"},
        {nullptr, "", "app "},
        {nullptr, nullptr, "app"},
        {"logger started", "-v", "logger started"}, // the invocation's arguments are dropped
    };
    for (const auto &c : cases)
        EXPECT_EQ(built(c.command, "app", c.args), c.expected);

    const std::string long_args(2000, 'a');
    EXPECT_EQ(built(nullptr, "app", long_args.c_str()), ("app " + long_args).substr(0, 1023));
    EXPECT_EQ(built(long_args.c_str(), "app", nullptr), long_args.substr(0, 1023));
}

// What the fake agent sends after accepting a registration.
struct ActionScript {
    int32_t registration_result = 0;
    std::string app_name;
    std::string args;
};

class ClientSubscriptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rudidu-subscriptions-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        agent_.set_responder([this](const eka_msg &m, FakeAgent &a) { respond(m, a); });
        ASSERT_EQ(voza_init(), 0);
    }
    void TearDown() override
    {
        voza_exit();
        voza_set_debug(0);
        fs::remove_all(tmp_);
    }

    void respond(const eka_msg &m, FakeAgent &a)
    {
        std::lock_guard lock(mu_);
        if (m.msg_type == APP_ACTION_REGISTRATION_REQUEST) {
            eka_msg r = FakeAgent::make(APP_ACTION_REGISTRATION_RESPONSE);
            r.result = action_.registration_result;
            r.client_id = FakeAgent::kSlot1ClientId;
            a.reply_slot1(r);
            if (action_.registration_result != 0)
                return;
            eka_msg run = FakeAgent::make(APP_ACTION_EXECUTE_REQUEST);
            std::strcpy(run.body.action.app_name, action_.app_name.c_str());
            std::strcpy(run.body.action.arguments, action_.args.c_str());
            run.body.action.callback = m.body.action.callback;
            a.reply_slot1(run);
        } else if (m.msg_type == APP_FILE_SUBSCRIBE_REQUEST) {
            eka_msg r = FakeAgent::make(APP_FILE_SUBSCRIBE_RESPONSE);
            r.result = file_result_;
            a.reply_slot0(r);
            if (file_result_ == 0) {
                file_channel_record record;
                std::memset(&record, 0, sizeof record);
                FakeAgent::write_channel(m.body.file_sub.channel_path, &record, sizeof record);
            }
        } else {
            a.default_respond(m);
        }
    }

    void script_action(ActionScript s)
    {
        std::lock_guard lock(mu_);
        action_ = std::move(s);
    }

    void script_file(int32_t result)
    {
        std::lock_guard lock(mu_);
        file_result_ = result;
    }

    // Runs f with standard error captured; gives what was written.
    template <typename F>
    static std::string stderr_of(F &&f)
    {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    FakeAgent agent_;
    std::string tmp_;
    std::mutex mu_;
    ActionScript action_;
    int32_t file_result_ = 0;
};

TEST_F(ClientSubscriptionsTest, ActionRunsTheNameWithTheArguments)
{
    const std::string out = tmp_ + "/out";
    script_action({0, "echo", "hello  world > " + out});
    int rc = 1;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("echo", nullptr); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "hello world\n");
}

TEST_F(ClientSubscriptionsTest, ActionRunsTheRegisteredCommandUnchangedWithDebugLines)
{
    const std::string out = tmp_ + "/out";
    const std::string command = "echo from-command > " + out;
    script_action({0, "app", "ignored > " + tmp_ + "/args"});
    voza_set_debug(1);
    int rc = 1;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("app", command.c_str()); }),
              "Application handle: appname=\"app\", myname=\"app\"!\n"
              "Application handle: cmd=\"" + command + "\"\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "from-command\n");
    EXPECT_FALSE(fs::exists(tmp_ + "/args"));
}

TEST_F(ClientSubscriptionsTest, ActionForAnotherApplicationIsRefused)
{
    script_action({0, "other", "> " + tmp_ + "/ran"});
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("mine", nullptr); }),
              "ERROR: Application handle: require name \"mine\", but it's \"other\"!\n"
              "ERROR: Execute application \"mine\" failed!\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
    EXPECT_FALSE(fs::exists(tmp_ + "/ran"));
}

TEST_F(ClientSubscriptionsTest, ActionWhoseCommandFails)
{
    script_action({0, "app", ""});
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("app", "exit 2"); }),
              "ERROR: System run \"exit 2\" failed!\n"
              "ERROR: Execute application \"app\" failed!\n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
}

TEST_F(ClientSubscriptionsTest, ActionRegistrationRefusedOrNameMissing)
{
    script_action({4, "app", ""});
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("app", nullptr); }),
              "ERROR: Subscribe action on application \"app\" failed!\n");
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe(nullptr, nullptr); }),
              "ERROR: voza_action_subscribe: Empty application name!\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
}

TEST_F(ClientSubscriptionsTest, HandlerGivenNoName)
{
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = voza::run_action(0, nullptr, ""); }),
              "ERROR: Application handle: empty name!\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
}

TEST_F(ClientSubscriptionsTest, FileOperationsReportFailuresWithTheirNames)
{
    const std::string upload = tmp_ + "/notes.txt";
    std::ofstream(upload) << "notes";
    int rc = 1;
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_upload(upload.c_str(), 0); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_download("fw.bin", nullptr, 45); }), "");
    EXPECT_EQ(rc, 0);

    script_file(5);
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_upload(upload.c_str(), 0); }),
              "ERROR: Subscribe file \"" + upload + "\" upload failed!\n");
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_download("fw.bin", nullptr, 0); }),
              "ERROR: Subscribe file \"<agent-home>/fw.bin\" download failed!\n");
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_download("fw.bin", tmp_.c_str(), 0); }),
              "ERROR: Subscribe file \"" + tmp_ + "/fw.bin\" download failed!\n");
    EXPECT_EQ(rc, 5);

    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_upload(nullptr, 0); }),
              "ERROR: voza_file_subscribe_upload: Empty name parameters!\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_download(nullptr, nullptr, 0); }),
              "ERROR: voza_file_subscribe_download: Empty name parameters!\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
}

TEST_F(ClientSubscriptionsTest, FileTimeoutInSecondsBoundsTheWait)
{
    // The agent accepts but never writes the record: only the time-out ends the wait.
    agent_.set_responder([](const eka_msg &m, FakeAgent &a) {
        if (m.msg_type != APP_FILE_SUBSCRIBE_REQUEST)
            return a.default_respond(m);
        a.reply_slot0(FakeAgent::make(APP_FILE_SUBSCRIBE_RESPONSE));
    });
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_download("fw.bin", nullptr, 1); }),
              "ERROR: Subscribe file \"<agent-home>/fw.bin\" download failed!\n");
    EXPECT_EQ(rc, EKA_ERR_TIMEOUT);
}

} // namespace
