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
#include "support/files.h"
#include "voza.h"

namespace {

using testsupport::read_file;

namespace fs = std::filesystem;
using namespace eka::wire;
using testsupport::FakeAgent;

// Tests the command layer's action and file subscriptions against the fake agent, as well as the
// builder of the handler's command line. The fixture makes a temporary directory, installs respond
// as the agent's reply hook, and calls voza_init before each test and voza_exit after it. respond
// reads, under mu_, the behaviour that script_action and script_file stored. It answers
// registration and file requests with it, then sends an invocation or writes a channel record when
// the script says so. Tests check return codes, the lines written to standard error or output,
// files the run command created, and the message types the agent received.
std::string built(const char *command, const char *app, const char *args)
{
    char buf[voza::kActionCmdlineBuf];
    // Prefilled with 'x' so that any byte the builder leaves unwritten shows up in the returned
    // string.
    std::memset(buf, 'x', sizeof buf);
    voza::build_action_cmdline(buf, sizeof buf, command, app, args);
    return buf;
}

TEST(ActionCommandLine, IsBuiltFromTheCommandOrTheNameAndArguments)
{
    // With no command, the name is used, followed by a space and the arguments when they are
    // non-null; an empty argument string still adds the space.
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

    // 2000 characters overflow either way of building, and both results stop at 1023 characters.
    const std::string long_args(2000, 'a');
    EXPECT_EQ(built(nullptr, "app", long_args.c_str()), ("app " + long_args).substr(0, 1023));
    EXPECT_EQ(built(long_args.c_str(), "app", nullptr), long_args.substr(0, 1023));
}

// What the fake agent sends after accepting a registration: an invocation
// of app_name with args (through the registered handler, or a null one), or
// an unasked unregistration answer.
struct ActionScript {
    // Anything other than 0 is sent back as the registration result, and the script ends there.
    int32_t registration_result = 0;
    std::string app_name;
    std::string args;
    // Message type sent after the registration answer; an unregistration answer here ends the
    // client's wait without any invocation.
    int32_t then = APP_ACTION_EXECUTE_REQUEST;
    // When set, the invocation carries a callback of 0 instead of the one the client registered.
    bool null_handler = false;
};

class ClientSubscriptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rudidu-subscriptions-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        // The responder is set before voza_init so that even init's messages pass through respond.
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
        // Held for the whole reply so a script being replaced by script_action or script_file is
        // never read half-way.
        std::lock_guard lock(mu_);
        if (m.msg_type == APP_ACTION_REGISTRATION_REQUEST) {
            eka_msg r = FakeAgent::make(APP_ACTION_REGISTRATION_RESPONSE);
            r.result = action_.registration_result;
            r.client_id = FakeAgent::kSlot1ClientId;
            // Registration answers go out on slot 1 with that slot's client id, while file answers
            // below go on slot 0.
            a.reply_slot1(r);
            if (action_.registration_result != 0)
                return;
            eka_msg run = FakeAgent::make(action_.then);
            std::strcpy(run.body.action.app_name, action_.app_name.c_str());
            std::strcpy(run.body.action.arguments, action_.args.c_str());
            // Echoing the callback from the request is how the invocation reaches the handler the
            // client registered.
            run.body.action.callback = action_.null_handler ? 0 : m.body.action.callback;
            a.reply_slot1(run);
        } else if (m.msg_type == APP_FILE_SUBSCRIBE_REQUEST) {
            eka_msg r = FakeAgent::make(APP_FILE_SUBSCRIBE_RESPONSE);
            r.result = file_result_;
            a.reply_slot0(r);
            // Only an accepted file subscription gets a record, written on the channel named in
            // the request; a zeroed record is enough for the calls below to return 0.
            if (file_result_ == 0) {
                file_channel_record record;
                std::memset(&record, 0, sizeof record);
                FakeAgent::write_channel(m.body.file_sub.channel_path, &record, sizeof record);
            }
        } else {
            // Every other message type gets the fake agent's default handling.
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

    // The application names of the unregistrations the agent received.
    std::vector<std::string> unregistered() const
    {
        std::vector<std::string> names;
        // Collects the app_name of each unregistration request the agent logged, in the order
        // received.
        for (const eka_msg &m : agent_.received_of(APP_ACTION_UNREGISTRATION_REQUEST))
            names.emplace_back(m.body.action.app_name);
        return names;
    }

    // Runs f with standard error (or output) captured; gives what was written.
    template <typename F>
    static std::string stderr_of(F &&f)
    {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
    template <typename F>
    static std::string stdout_of(F &&f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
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
    // The arguments contain two spaces but the file gets one, which shows the command line is
    // word-split by a shell before echo runs.
    script_action({0, "echo", "hello  world > " + out});
    int rc = 1;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("echo", nullptr); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "hello world\n");
    // A successful run sends no unregistration.
    EXPECT_TRUE(unregistered().empty());
}

TEST_F(ClientSubscriptionsTest, ActionRunsTheRegisteredCommandUnchangedWithDebugLines)
{
    const std::string out = tmp_ + "/out";
    const std::string command = "echo from-command > " + out;
    // These arguments would create the args file if they were used, so its absence below shows the
    // registered command ran unchanged.
    script_action({0, "app", "ignored > " + tmp_ + "/args"});
    // With debug on, the handler writes its two lines to standard error.
    voza_set_debug(1);
    int rc = 1;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("app", command.c_str()); }),
              "Application handle: appname=\"app\", myname=\"app\"!\n"
              "Application handle: cmd=\"" + command + "\"\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "from-command\n");
    EXPECT_FALSE(fs::exists(tmp_ + "/args"));
}

// Once the registration has completed, a failed wait sends nothing more:
// the agent sees the handle request, the registration and the two delete
// notices at exit, and no unregistration line is printed.
TEST_F(ClientSubscriptionsTest, FailedWaitLeavesTheFlowAsRegisteredThenDeleted)
{
    const std::string ran = tmp_ + "/ran";
    const struct {
        const char *what;
        ActionScript script;
        const char *command;
        int rc;
        std::string out, err;
    } cases[] = {
        {"invocation for another application", {0, "other", "> " + ran}, nullptr, EKA_ERR_BAD_PARAM, "",
         "ERROR: Application handle: require name \"mine\", but it's \"other\"!\n"
         "ERROR: Execute application \"mine\" failed!\n"},
        {"failed command", {0, "mine", ""}, "exit 2", EKA_ERR_FAILED, "",
         "ERROR: System run \"exit 2\" failed!\n"
         "ERROR: Execute application \"mine\" failed!\n"},
        {"null handler", {0, "mine", "> " + ran, APP_ACTION_EXECUTE_REQUEST, true}, nullptr,
         EKA_ERR_FAILED, "eka_action_wait :: Invalid user handle\n",
         "ERROR: Execute application \"mine\" failed!\n"},
        {"unasked 17", {0, "mine", "", APP_ACTION_UNREGISTRATION_RESPONSE}, nullptr, EKA_ERR_FAILED,
         "eka_action_wait :: action already unregistered. 17 \n",
         "ERROR: Execute application \"mine\" failed!\n"},
    };
    voza_exit(); // the handle of SetUp: its request and delete notice
    // Waits for those 2 messages so each case counts from a settled log.
    ASSERT_TRUE(agent_.wait_for(2));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = agent_.received().size();
        script_action(c.script);
        // Each case opens its own handle, so the four messages counted below belong to this case
        // only.
        ASSERT_EQ(voza_init(), 0);
        int rc = 0;
        std::string out;
        const std::string err = stderr_of([&] {
            out = stdout_of([&] { rc = voza_action_subscribe("mine", c.command); });
        });
        voza_exit();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        // The ran file would exist if any command containing "> ran" had run; no case may run one.
        EXPECT_FALSE(fs::exists(ran));

        // The delete notices get no answer: wait until the agent has them.
        EXPECT_TRUE(agent_.wait_for(before + 4));
        std::vector<int32_t> types;
        const auto received = agent_.received();
        for (std::size_t i = before; i < received.size(); ++i)
            types.push_back(received[i].msg_type);
        // The same four types appear in every case, so a failing wait adds no message of its own.
        EXPECT_EQ(types, (std::vector<int32_t>{APP_HANDLE_REQUEST, APP_ACTION_REGISTRATION_REQUEST,
                                               APP_REPLY_QUEUE_DELETE_REQUEST,
                                               APP_ACTION_QUEUE_DELETE_REQUEST}));
    }
}

TEST_F(ClientSubscriptionsTest, ActionRegistrationRefusedOrNameMissing)
{
    // With the refusal 4 the script stops after the answer, and 4 comes back as the return value.
    script_action({4, "app", ""});
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe("app", nullptr); }),
              "ERROR: Subscribe action on application \"app\" failed!\n");
    EXPECT_EQ(rc, 4);
    // A null name is refused with EKA_ERR_BAD_PARAM and its own error line.
    EXPECT_EQ(stderr_of([&] { rc = voza_action_subscribe(nullptr, nullptr); }),
              "ERROR: voza_action_subscribe: Empty application name!\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
}

TEST_F(ClientSubscriptionsTest, HandlerGivenNoName)
{
    int rc = 0;
    // run_action is called directly, without any agent invocation, to reach its own name check.
    EXPECT_EQ(stderr_of([&] { rc = voza::run_action(0, nullptr, ""); }),
              "ERROR: Application handle: empty name!\n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
}

TEST_F(ClientSubscriptionsTest, FileOperationsReportFailuresWithTheirNames)
{
    const std::string upload = tmp_ + "/notes.txt";
    std::ofstream(upload) << "notes";
    int rc = 1;
    // Upload with time-out 0 and download with 45 both succeed, because the agent writes the
    // record right after accepting.
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_upload(upload.c_str(), 0); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_download("fw.bin", nullptr, 45); }), "");
    EXPECT_EQ(rc, 0);

    // From here every file subscription is answered with 5, which each call returns unchanged
    // together with a line naming the file.
    script_file(5);
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_upload(upload.c_str(), 0); }),
              "ERROR: Subscribe file \"" + upload + "\" upload failed!\n");
    EXPECT_EQ(rc, 5);
    // Without a directory, the line shows the name under <agent-home>; with one, it shows that
    // directory joined to the name.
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
    // With a time-out of 1 and no record ever written, the call ends with EKA_ERR_TIMEOUT and the
    // download failure line.
    EXPECT_EQ(stderr_of([&] { rc = voza_file_subscribe_download("fw.bin", nullptr, 1); }),
              "ERROR: Subscribe file \"<agent-home>/fw.bin\" download failed!\n");
    EXPECT_EQ(rc, EKA_ERR_TIMEOUT);
}

} // namespace
