// rudidu dataitem create|setval|subscribe, alarm send and event send: the
// built binary against the agent simulator. What the agent receives (the
// decoded object in its journal), the agent's refusals as exit statuses,
// subscription time-outs, printed values and post-commands.
#include <dirent.h>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/agentsim.h"
#include "support/journal_json.h"
#include "support/process.h"

namespace {

using testsupport::AgentSim;
using testsupport::is_type;
using testsupport::json_field;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::run_rudidu;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Names of the channels left in the channel directory for an item.
std::vector<std::string> channels_of(const std::string &item)
{
    std::vector<std::string> found;
    // When the directory cannot be opened the list is empty, which the tests read as "no channel
    // left". The prefix includes the dash, so for item "still" a name "still-…" matches but
    // "stiller-…" does not.
    if (DIR *d = opendir("/var/eka/sock")) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(item + "-", 0) == 0)
                found.emplace_back(e->d_name);
        closedir(d);
    }
    return found;
}

// SetUp starts a fresh agent simulator for each test. The helpers below share opts_, so direct
// runs and background subscriptions see the same environment and time limit.
class TelemetryCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok()) << sim_.start_error();
        // Every run through rudidu() and subscribe() uses opts_, so each one has RURU_RODEZ unset
        // and is bounded at 60 seconds.
        opts_.unset = {"RURU_RODEZ"};
        opts_.timeout_seconds = 60;
    }

    ProcessResult rudidu(const std::vector<std::string> &args) { return run_rudidu(args, opts_); }

    // The ASSERT ends only this helper on failure, not the calling test. The agent's stderr is
    // attached to the failure message.
    void ctl(const std::vector<std::string> &words)
    {
        const ProcessResult r = sim_.ctl(words);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The journal line of a message of the given type about the named item.
    std::optional<std::string> journal_line(const std::string &type, const std::string &key,
                                            const std::string &name, int timeout_ms = 10000)
    {
        // Subscribe messages carry the item name at the top level as item_name. Posts carry it
        // inside the decoded "object", so e.g. ("APP_TM_POST_DATA_REQUEST", "name", "temp")
        // matches a post whose object.name is "temp". The result is empty once timeout_ms passes
        // without a match.
        return sim_.wait_journal(
            [&](const std::string &line) {
                if (!is_type(line, type))
                    return false;
                if (key == "item_name")
                    return json_field(line, key) == name;
                auto object = json_field(line, "object");
                return object && json_field(*object, key) == name;
            },
            timeout_ms);
    }

    // Starts `rudidu dataitem subscribe` and returns once the agent holds
    // the subscription, so that a value can be set.
    std::future<ProcessResult> subscribe(const std::string &item, std::vector<std::string> extra)
    {
        std::vector<std::string> argv = {"dataitem", "subscribe", "-n", item};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // argv is captured by copy because the task outlives this call. A future from std::async
        // blocks in its destructor until rudidu ends, so an early return still waits, for at most
        // the 60-second limit.
        auto run = std::async(std::launch::async, [this, argv] { return run_rudidu(argv, opts_); });
        // Only an EXPECT, so the future is still returned. If the request never arrives, the
        // caller's get() waits for the run to end by itself.
        EXPECT_TRUE(journal_line("APP_TM_SUBSCRIBE_REQUEST", "item_name", item));
        return run;
    }

    AgentSim sim_;
    ProcessOptions opts_;
};

// ---- Posting ----

TEST_F(TelemetryCliTest, PostsReachTheAgentAsTheirDecodedObjects)
{
    struct Case {
        const char *what;
        std::vector<std::string> argv;
        const char *type;
        Fields fields; // in the journal's decoded object
    };
    // "3000000000" wraps to 3000000000 − 4294967296 = −1294967296 and travels as a double. The
    // bool digit "2" arrives as true. The defaults the agent sees are priority 0 for create, 1 for
    // setval, alarms and events, and severity 100 for a bare alarm.
    const Case cases[] = {
        {"a real number with high priority",
         {"dataitem", "create", "-n", "temp", "-t", "double", "-v", "21.5", "-p", "high"},
         "APP_TM_POST_DATA_REQUEST",
         {{"kind", "data"}, {"priority", "2"}, {"datatype", "double"}, {"value", "21.5"}}},
        {"a truth value from digits",
         {"dataitem", "create", "-n", "flag", "-t", "bool", "-v", "2"},
         "APP_TM_POST_DATA_REQUEST",
         {{"priority", "0"}, {"datatype", "bool"}, {"value", "true"}}},
        {"a text",
         {"dataitem", "setval", "-n", "label", "-t", "string", "-v", "hello world"},
         "APP_TM_POST_DATA_REQUEST",
         {{"priority", "1"}, {"datatype", "string"}, {"value", "hello world"}}},
        {"an int cut to 32 bits",
         {"dataitem", "setval", "--name", "count", "--type", "int", "--value", "3000000000"},
         "APP_TM_POST_DATA_REQUEST",
         {{"datatype", "double"}, {"value", "-1294967296"}}},
        {"an alarm with every text",
         {"alarm", "send", "-n", "hot", "-d", "too hot", "-c", "t > 90", "-s", "5"},
         "APP_TM_POST_ALARM_REQUEST",
         {{"kind", "alarm"}, {"description", "too hot"}, {"condition", "t > 90"}, {"severity", "5"},
          {"post_severity", "5"}, {"active", "1"}, {"ack", "0"}, {"priority", "1"}}},
        {"a bare alarm",
         {"alarm", "send", "-n", "bare"},
         "APP_TM_POST_ALARM_REQUEST",
         {{"description", ""}, {"condition", ""}, {"severity", "100"}, {"aux", "null"}}},
        {"an event",
         {"event", "send", "-n", "boot", "-d", "cold start"},
         "APP_TM_POST_EVENT_REQUEST",
         {{"kind", "event"}, {"description", "cold start"}, {"severity", "0"}, {"priority", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = rudidu(c.argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // In every case the item name sits at argv[3], right after -n or --name.
        const std::string &name = c.argv[3];
        // Posts are found by the name inside the decoded object, not by a top-level field.
        auto line = journal_line(c.type, "name", name);
        ASSERT_TRUE(line);
        auto object = json_field(*line, "object");
        ASSERT_TRUE(object);
        for (const auto &[key, value] : c.fields)
            EXPECT_EQ(json_field(*object, key), value) << key << " in " << *object;
        // The time stamp travels in the post copies too.
        EXPECT_EQ(json_field(*object, "post_sec"), json_field(*object, "ts_sec"));
        EXPECT_EQ(json_field(*object, "post_usec"), json_field(*object, "ts_usec"));
    }
}

TEST_F(TelemetryCliTest, RefusedPostsExitWithTheLow8BitsOfTheirCode)
{
    struct Case {
        const char *verdict;
        int status;
    };
    // NAME is a placeholder; each run overwrites argv[3] with a name of its own.
    const std::vector<std::vector<std::string>> commands = {
        {"dataitem", "create", "-n", "NAME", "-t", "double", "-v", "1"},
        {"dataitem", "setval", "-n", "NAME", "-t", "bool", "-v", "1"},
        {"alarm", "send", "-n", "NAME"},
        {"event", "send", "-n", "NAME"},
    };
    // 3 -> -1010, 36 -> -1014, -1015 -> -1015, anything else -> -1000.
    for (Case c : {Case{"3", 14}, Case{"36", 10}, Case{"-1015", 9}, Case{"1", 24}}) {
        // Worked through the low 8 bits: −1010 + 1024 = 14, −1014 + 1024 = 10, −1015 + 1024 = 9
        // and −1000 + 1024 = 24.
        for (size_t i = 0; i < commands.size(); ++i) {
            // The name is unique per verdict and command, so each verdict set on the agent applies
            // to exactly one run.
            std::string name = std::string("refused") + c.verdict + "_" + std::to_string(i);
            SCOPED_TRACE(name);
            ctl({"verdict", name, c.verdict});
            std::vector<std::string> argv = commands[i];
            argv[3] = name;
            const ProcessResult r = rudidu(argv);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, "ERROR: Post data item \"" + name + "\" to cloud failed!\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

// ---- Subscribing ----

TEST_F(TelemetryCliTest, SubscribePrintsTheNewValueThenRunsTheCommand)
{
    struct Case {
        const char *item, *type, *value;
        std::vector<std::string> extra;
        const char *printed;
    };
    // Doubles and ints are printed with six decimals, a bool as a digit and a string as is.
    // Without -o nothing is printed, and the command's output follows the value with no separator,
    // as in "helloCMD\n".
    const Case cases[] = {
        {"s_double", "double", "21.5", {"-o"}, "21.500000"},
        {"s_int", "int", "7", {"--out"}, "7.000000"},
        {"s_bool", "bool", "1", {"-o"}, "1"},
        {"s_string", "string", "on fire", {"-o"}, "on fire"},
        {"s_quiet", "double", "1", {}, ""},
        {"s_command", "string", "hello", {"-o", "-c", "echo CMD"}, "helloCMD\n"},
        {"s_command_only", "double", "2", {"-T", "30", "-c", "echo CMD"}, "CMD\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        // subscribe() returns only after the agent has logged the subscription. A value set
        // earlier could arrive before the subscription exists and leave the client waiting until
        // its time limit.
        auto run = subscribe(c.item, c.extra);
        ctl({"set", c.item, c.type, c.value});
        const ProcessResult r = run.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, "");
        // After the change the client tells the agent that the wait is over and removes its
        // channel.
        EXPECT_TRUE(journal_line("APP_TM_SUBSCRIBE_DONE", "item_name", c.item));
        EXPECT_TRUE(channels_of(c.item).empty());
    }
}

TEST_F(TelemetryCliTest, SubscribeWithoutAChangeTimesOut)
{
    // With -T 1 and no change the wait ends; −1016 + 1024 gives the exit status 8. The -c command
    // does not run, as the expected output shows.
    const ProcessResult r = rudidu({"dataitem", "subscribe", "-n", "still", "-T", "1", "-o",
                                    "-c", "echo NOT RUN"});
    EXPECT_EQ(r.status, 8); // -1016
    EXPECT_EQ(r.out, "eka_tm_subscribe: timed out \n");
    EXPECT_EQ(r.err, "ERROR: Subscribe data item \"still\" failed!\n");
    // The agent is told that the wait is over, and the channel is gone.
    EXPECT_TRUE(journal_line("APP_TM_SUBSCRIBE_DONE", "item_name", "still"));
    EXPECT_TRUE(channels_of("still").empty());
}

TEST_F(TelemetryCliTest, RefusedSubscriptionExitsWithTheAgentsResult)
{
    // The exit status follows the first number. The printed text is the C library's message for
    // the second, errno 2 (ENOENT).
    ctl({"refuse-subscribe", "nope", "3", "2"});
    const ProcessResult r =
        rudidu({"dataitem", "subscribe", "-n", "nope", "-o", "-c", "echo NOT RUN"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "eka_tm_subscribe: failed with error No such file or directory \n");
    EXPECT_EQ(r.err, "ERROR: Subscribe data item \"nope\" failed!\n");
    EXPECT_TRUE(channels_of("nope").empty());
}

TEST_F(TelemetryCliTest, FailingPostCommandGivesGeneralFailure)
{
    // The command's own status 3 is not passed through; a failing post-command maps to general
    // failure, −1000, which exits 24.
    auto run = subscribe("s_fail", {"-c", "exit 3"});
    ctl({"set", "s_fail", "bool", "0"});
    const ProcessResult r = run.get();
    EXPECT_EQ(r.status, 24); // -1000
    EXPECT_EQ(r.err, "ERROR: System run \"exit 3\" failed!\n");
}

TEST_F(TelemetryCliTest, ItemNameWithSlashesKeepsTheChannelInItsDirectory)
{
    // The run times out like the one above. The point is only the channel path the agent was
    // given.
    const ProcessResult r = rudidu({"dataitem", "subscribe", "-n", "../../tmp/x", "-T", "1"});
    EXPECT_EQ(r.status, 8);
    auto line = journal_line("APP_TM_SUBSCRIBE_REQUEST", "item_name", "../../tmp/x");
    ASSERT_TRUE(line);
    auto path = json_field(*line, "channel_path");
    ASSERT_TRUE(path);
    // rfind(…, 0) == 0 is a starts-with test: the slashes in the name became underscores, so the
    // channel stays under /var/eka/sock.
    EXPECT_EQ(path->rfind("//var/eka/sock/.._.._tmp_x-", 0), 0u) << *path;
}

// A short command makes no heap allocation: setting up the allocator (its
// random key, moving the break) is a measurable share of a short command's
// start-up. strace lists what the program asks of the kernel.
TEST_F(TelemetryCliTest, ShortCommandsSetUpNoHeap)
{
#if defined(ADDRESS_SANITIZER) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is another one";
#else
    if (testsupport::under_emulation())
        GTEST_SKIP() << "under qemu-user, strace sees the emulator's own heap, not rudidu's";
    // A failing `strace -V` means strace is absent, so the test is skipped rather than failed.
    if (testsupport::run_process({"strace", "-V"}).status != 0)
        GTEST_SKIP() << "needs strace (scripts/deps.sh installs it)";
    const std::vector<std::vector<std::string>> commands = {
        {"event", "send", "-n", "e_heap", "-d", "no heap"},
        {"alarm", "send", "-n", "a_heap", "-d", "no heap", "-s", "3"},
        {"dataitem", "setval", "-n", "d_heap", "-t", "double", "-v", "21.5"},
        {"dataitem", "setval", "-n", "d_heap", "-t", "string", "-v", "text"},
    };
    const std::string trace = "/var/eka/heap-trace";
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args.back());
        // -f follows child processes, -qq drops attach and exit notices, and only brk and
        // getrandom are recorded into the trace file.
        std::vector<std::string> argv{"strace", "-f",  "-qq", "-o", trace, "-e", "trace=brk,getrandom",
                                      testsupport::program_path("RUDIDU_BIN")};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = testsupport::run_process(argv, opts_);
        std::stringstream calls;
        calls << std::ifstream(trace).rdbuf();
        // The file is removed after each read so the next command's trace holds only its own
        // calls.
        unlink(trace.c_str());
        // A failed run with an empty trace means strace could not trace here at all, for instance
        // when tracing is not permitted; that is a skip, not a failure.
        if (r.status != 0 && calls.str().empty())
            GTEST_SKIP() << "strace could not trace rudidu here: " << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        // brk(NULL) only asks where the break is (the dynamic loader does).
        std::string line, moved;
        // Any getrandom call, or any brk with an argument other than NULL, counts as heap set-up
        // and ends up in moved.
        while (std::getline(calls, line))
            if (line.find("getrandom(") != std::string::npos ||
                (line.find("brk(") != std::string::npos && line.find("brk(NULL)") == std::string::npos))
                moved += line + "\n";
        EXPECT_EQ(moved, "");
    }
#endif
}

} // namespace
