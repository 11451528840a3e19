// rudidu action subscribe and file subscribe, the built binary against the
// agent simulator: actions with and without a command, a foreign name, an
// unknown handler, failing commands; uploads and downloads, the agent's
// refusals, time-outs and the front end's path checks.
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agentsim.h"
#include "support/files.h"
#include "support/journal_json.h"
#include "support/process.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

namespace fs = std::filesystem;
using testsupport::AgentSim;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::run_rudidu;

// gtest builds a fresh fixture for each test, so each test gets its own AgentSim and temporary
// directory. If the simulator did not start, SetUp stops the test. rudidu runs with that directory
// as cwd, with RURU_RODEZ removed from its environment, and is limited to 60 seconds.
class ActionFileCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok()) << sim_.start_error();
        // `mkdtemp` replaces the XXXXXX in `tmpl` in place, and `tmp_` copies the result.
        char tmpl[] = "/tmp/rudidu-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        opts_.cwd = tmp_;
        opts_.unset = {"RURU_RODEZ"};
        opts_.timeout_seconds = 60;
    }
    void TearDown() override { fs::remove_all(tmp_); }

    ProcessResult rudidu(const std::vector<std::string> &args) { return run_rudidu(args, opts_); }

    // Starts `rudidu action subscribe` and returns once the agent holds the
    // registration, so that an action can be sent.
    std::future<ProcessResult> subscribe_action(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"action", "subscribe"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Runs on its own thread so the test can drive the agent while rudidu blocks. `argv` is
        // captured by value because the future outlives this function's locals.
        auto run = std::async(std::launch::async, [this, argv] { return run_rudidu(argv, opts_); });
        // Sending an action before the registration is journalled would race the client. EXPECT is
        // used because ASSERT cannot return from a function with a value.
        EXPECT_TRUE(sim_.wait_journal("APP_ACTION_REGISTRATION_REQUEST"));
        return run;
    }

    // The handler address the agent holds for the application.
    std::string callback_of(const std::string &app)
    {
        // Lines read "<app> client <id> <queue> callback 0x<address>".
        const ProcessResult r = sim_.ctl({"registrations"});
        // Returns the text after " callback " on the first line that starts with "<app> client ".
        // For example, "app client 3 q callback 0xabc" gives "0xabc". If no line matches, the
        // result is empty.
        const std::string marker = " callback ";
        std::size_t start = 0;
        while (start < r.out.size()) {
            std::size_t end = r.out.find('\n', start);
            if (end == std::string::npos)
                end = r.out.size();
            const std::string line = r.out.substr(start, end - start);
            const std::size_t at = line.find(marker);
            // `rfind` at position 0 is a starts-with test. The " client " suffix keeps "app" from
            // matching a line for "apple".
            if (line.rfind(app + " client ", 0) == 0 && at != std::string::npos)
                return line.substr(at + marker.size());
            // A last line without a newline is still examined, because `end` was set to the size.
            start = end + 1;
        }
        return {};
    }

    void ctl(const std::vector<std::string> &words)
    {
        const ProcessResult r = sim_.ctl(words);
        // A failure here ends only this helper. The test records the failure and carries on.
        ASSERT_EQ(r.status, 0) << r.err;
    }

    AgentSim sim_;
    std::string tmp_;
    ProcessOptions opts_;
};

// ---- action subscribe ----

TEST_F(ActionFileCliTest, ActionRunsTheApplicationWithTheArguments)
{
    const std::string out = tmp_ + "/out";
    auto run = subscribe_action({"-n", "echo"});
    // The redirection reaches a shell along with the arguments, so `out` ends up holding echo's
    // output.
    ctl({"action", "echo", "hello", ">", out});
    const ProcessResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out), "hello\n");
}

TEST_F(ActionFileCliTest, ActionRunsTheGivenCommandInstead)
{
    const std::string out = tmp_ + "/out";
    // With -c the given command runs instead of the application, and the action's argument
    // "ignored" appears nowhere.
    auto run = subscribe_action({"-n", "app", "-c", "echo from-command > " + out});
    ctl({"action", "app", "ignored"});
    const ProcessResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), "from-command\n");
}

// Once the registration has completed, a failed wait ends the flow as
// registered: the agent receives the handle request, the registration and
// the two delete notices, and nothing is unregistered.
TEST_F(ActionFileCliTest, FailedWaitsEndWithTheDeleteNoticesOnly)
{
    const std::string ran = tmp_ + "/ran";
    enum Invocation { foreign_name, own_name, null_handler, unasked_17 };
    // Each case names how the client is invoked, the command it would run, and rudidu's expected
    // exit status and output. The trailing comments give the library code behind each status.
    const struct {
        const char *what;
        Invocation invocation;
        const char *command;
        int status;
        std::string out, err;
    } cases[] = {
        {"invocation for another application", foreign_name, nullptr, 13, "", // -1011
         "ERROR: Application handle: require name \"app\", but it's \"other\"!\n"
         "ERROR: Execute application \"app\" failed!\n"},
        {"failed command", own_name, "exit 3", 24, "", // -1000
         "ERROR: System run \"exit 3\" failed!\n"
         "ERROR: Execute application \"app\" failed!\n"},
        {"null handler", null_handler, nullptr, 24, "eka_action_wait :: Invalid user handle\n",
         "ERROR: Execute application \"app\" failed!\n"},
        {"unasked 17", unasked_17, nullptr, 24,
         "eka_action_wait :: action already unregistered. 17 \n",
         "ERROR: Execute application \"app\" failed!\n"},
    };
    // Waits until at least `count` lines of `type` are in the journal. The journal keeps growing
    // across cases in this test, so counts are cumulative.
    const auto journalled = [this](const char *type, std::size_t count) {
        return sim_
            .wait_journal_count([type](const std::string &line) { return testsupport::is_type(line, type); },
                                count)
            .has_value();
    };
    // Counts clients started so far, so the n-th case waits for the n-th registration rather than
    // matching an earlier one.
    std::size_t runs = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Journal lines from index `before` onward belong to this case alone.
        const std::size_t before = sim_.journal().size();
        const std::vector<std::string> argv = {
            "action", "subscribe", "-n", "app", "-c", c.command != nullptr ? c.command : "touch " + ran};
        auto run = std::async(std::launch::async, [this, argv] { return run_rudidu(argv, opts_); });
        ++runs;
        ASSERT_TRUE(journalled("APP_ACTION_REGISTRATION_REQUEST", runs));
        // own_name sends a real action whose command "exit 3" fails. null_handler gives handler 0.
        // unasked_17 sends an unregistered notice nobody asked for. foreign_name uses the real
        // handler but names "other".
        if (c.invocation == own_name)
            ctl({"action", "app"});
        else if (c.invocation == null_handler)
            ctl({"action-raw", "app", "0", "app"});
        else if (c.invocation == unasked_17)
            ctl({"unregistered", "app"});
        else
            ctl({"action-raw", "app", callback_of("app"), "other", "x"});
        const ProcessResult r = run.get();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(ran));

        // An unregistration would come before the delete notices on the one
        // request queue.
        ASSERT_TRUE(journalled("APP_ACTION_QUEUE_DELETE_REQUEST", runs));
        const std::vector<std::string> journal = sim_.journal();
        std::vector<std::string> types;
        for (std::size_t i = before; i < journal.size(); ++i)
            types.push_back(testsupport::json_field(journal[i], "type").value_or("?"));
        // An exact list, so any extra request, such as an unregistration, fails the case.
        EXPECT_EQ(types, (std::vector<std::string>{
                             "APP_HANDLE_REQUEST", "APP_ACTION_REGISTRATION_REQUEST",
                             "APP_REPLY_QUEUE_DELETE_REQUEST", "APP_ACTION_QUEUE_DELETE_REQUEST"}));
    }
}

TEST_F(ActionFileCliTest, ActionWithAnUnknownHandlerAddressIsRefused)
{
    auto run = subscribe_action({"-n", "app", "-c", "touch " + tmp_ + "/ran"});
    // 0x1000 is an address the agent never handed out for this registration.
    ctl({"action-raw", "app", "0x1000", "app"});
    const ProcessResult r = run.get();
    EXPECT_EQ(r.status, 24); // -1000
    EXPECT_EQ(r.out, "eka_action_wait :: Invalid user handle\n");
    EXPECT_EQ(r.err, "ERROR: Execute application \"app\" failed!\n");
    EXPECT_FALSE(fs::exists(tmp_ + "/ran"));
}

TEST_F(ActionFileCliTest, ActionRegistrationRefused)
{
    // The number given to `refuse-register` comes back as rudidu's exit status.
    ctl({"refuse-register", "app", "7"});
    const ProcessResult r = rudidu({"action", "subscribe", "-n", "app"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "ERROR: Subscribe action on application \"app\" failed!\n");
}

// ---- file subscribe ----

TEST_F(ActionFileCliTest, UploadLandsInTheCloudAndRunsTheCommand)
{
    write_file(tmp_ + "/notes.txt", "some notes");
    // The file is read by name from the cwd, `tmp_`, and the post-command also runs there, which
    // is why "done" appears in `tmp_`.
    const ProcessResult r = rudidu({"file", "subscribe", "-n", "notes.txt", "-U", "-c", "touch done"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(sim_.cloud_dir() + "/notes.txt"), "some notes");
    EXPECT_TRUE(fs::exists(tmp_ + "/done"));
    // The done notice may reach the journal after rudidu has exited, hence a wait rather than a
    // plain check.
    EXPECT_TRUE(sim_.wait_journal("APP_FILE_SUBSCRIBE_DONE"));
}

TEST_F(ActionFileCliTest, DownloadIsCopiedIntoTheDirectory)
{
    write_file(sim_.cloud_dir() + "/fw.bin", "firmware");
    const std::string dest = tmp_ + "/dest";
    fs::create_directory(dest);
    const ProcessResult r = rudidu({"file", "subscribe", "-n", "fw.bin", "-D", "-p", dest});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dest + "/fw.bin"), "firmware");
    EXPECT_TRUE(sim_.wait_journal("APP_FILE_SUBSCRIBE_DONE"));
}

TEST_F(ActionFileCliTest, RefusedTransfersReportTheAgentsErrorAndRunNoCommand)
{
    const std::string dest = tmp_ + "/dest";
    fs::create_directory(dest);
    write_file(tmp_ + "/notes.txt", "x");
    // The first number becomes rudidu's exit status. The second shows up as its error text in the
    // output, as the expectations below show.
    ctl({"refuse-file", "fw.bin", "5", "2"});
    ctl({"refuse-file", "notes.txt", "6", "13"});

    ProcessResult r = rudidu({"file", "subscribe", "-n", "fw.bin", "-D", "-p", dest, "-c", "touch ran"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "eka_file_download: failed with error No such file or directory \n");
    EXPECT_EQ(r.err, "ERROR: Subscribe file \"" + dest + "/fw.bin\" download failed!\n");

    r = rudidu({"file", "subscribe", "-n", "notes.txt", "-U", "-c", "touch ran"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "eka_file_download: failed with error Permission denied \n");
    EXPECT_EQ(r.err, "ERROR: Subscribe file \"notes.txt\" upload failed!\n");

    EXPECT_FALSE(fs::exists(tmp_ + "/ran"));
    EXPECT_FALSE(fs::exists(dest + "/fw.bin"));
}

TEST_F(ActionFileCliTest, TransfersThatNeverCompleteTimeOut)
{
    const std::string dest = tmp_ + "/dest";
    fs::create_directory(dest);
    write_file(sim_.cloud_dir() + "/fw.bin", "firmware");
    write_file(tmp_ + "/notes.txt", "x");
    // These transfers are never completed by the agent, so only -T ends the wait.
    ctl({"pending-file", "fw.bin"});
    ctl({"pending-file", "notes.txt"});

    ProcessResult r = rudidu({"file", "subscribe", "-n", "fw.bin", "-D", "-p", dest, "-T", "1"});
    // Status 8 is how a transfer time-out ends.
    EXPECT_EQ(r.status, 8); // -1016
    EXPECT_EQ(r.out, "eka_file_download: timed out \n");
    EXPECT_EQ(r.err, "ERROR: Subscribe file \"" + dest + "/fw.bin\" download failed!\n");
    EXPECT_FALSE(fs::exists(dest + "/fw.bin"));

    r = rudidu({"file", "subscribe", "-n", "notes.txt", "-U", "-T", "1"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "eka_file_upload: timed out\n");
    EXPECT_EQ(r.err, "ERROR: Subscribe file \"notes.txt\" upload failed!\n");

    // Both transfers were closed with a done notice.
    EXPECT_TRUE(sim_.wait_journal_count(
        [](const std::string &line) { return testsupport::is_type(line, "APP_FILE_SUBSCRIBE_DONE"); }, 2));
    // The client leaves nothing behind in the socket directory after timing out.
    EXPECT_TRUE(fs::is_empty("/var/eka/sock"));
}

// Each row is refused by the front end with status 2. The last check shows that no file
// subscription request reached the agent in any row.
TEST_F(ActionFileCliTest, FrontEndPathChecks)
{
    const std::string file = tmp_ + "/plain";
    write_file(file, "x");
    const std::string readonly_dir = tmp_ + "/readonly";
    fs::create_directory(readonly_dir);
    // Owner read and search only, so the directory exists but is not writable. Permissions are
    // restored after the loop.
    fs::permissions(readonly_dir, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string not_there = "ERROR: rudidu_file_subscribe: download file path is not existent!\n";
    const struct {
        const char *intent;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"relative download path", {"-n", "f", "-D", "-p", "dest"}, "ERROR: Need set a absolute path to -p/--path option!\n"},
        {"relative path also for an upload", {"-n", "f", "-U", "-p", "dest"}, "ERROR: Need set a absolute path to -p/--path option!\n"},
        {"download without a path", {"-n", "f", "-D"}, "ERROR: rudidu_file_subscribe: Require absolute path option for download!\n"},
        {"download path is a file", {"-n", "f", "-D", "-p", file}, not_there},
        {"download path is missing", {"-n", "f", "-D", "-p", tmp_ + "/missing"}, not_there},
        {"download path not writable", {"-n", "f", "-D", "-p", readonly_dir}, not_there},
        {"upload of a missing file", {"-n", "missing.txt", "-U"}, "ERROR: rudidu_file_subscribe: upload file name is not existent!\n"},
        {"neither up nor down", {"-n", "f"}, "ERROR: rudidu_file_subscribe: Require name and --up/--down option!\n"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> argv = {"file", "subscribe"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const ProcessResult r = rudidu(argv);
        EXPECT_EQ(r.status, 2) << row.intent;
        EXPECT_EQ(r.err, row.err) << row.intent;
    }
    fs::permissions(readonly_dir, fs::perms::owner_all);
    EXPECT_FALSE(sim_.wait_journal("APP_FILE_SUBSCRIBE_REQUEST", 0));
}

} // namespace
