// Clients stopped while they wait (Ctrl-C, kill, timeout(1), SIGKILL): the
// built rudidu against the agent simulator. A stop signal removes what the
// client made and still ends it by that signal; what SIGKILL leaves behind
// is swept by the next client, except what a living process or another
// user owns.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mqueue.h>
#include <poll.h>
#include <string>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/agentsim.h"
#include "support/journal_json.h"
#include "support/isolation.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AgentSim;
using testsupport::is_type;
using testsupport::ProcessResult;

// The clients of the many-clients test run as a user of their own, one
// per test run, whose queue budget nothing else shares.
uid_t client_user() { return 200000 + static_cast<uid_t>(getpid() % 100000); }

// The creating process named in a client queue ("voza_s_<ppid>_<pid>_0")
// or channel ("<name>-<ppid>-<pid>-0") path; 0 when there is none.
pid_t creator_of(const std::string &path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    std::size_t start, end;
    if (name.rfind("voza_", 0) == 0) {
        start = name.find('_', 7); // after the parent's id
        end = start == std::string::npos ? start : name.find('_', start + 1);
    } else {
        end = name.rfind('-');
        start = end == std::string::npos || end == 0 ? std::string::npos : name.rfind('-', end - 1);
    }
    if (start == std::string::npos || end == std::string::npos)
        return 0;
    return static_cast<pid_t>(std::strtol(name.substr(start + 1, end - start - 1).c_str(), nullptr, 16));
}

// The paths among these whose creating process has ended: what a sweep
// must have removed. (A process id reused meanwhile counts as living.)
std::vector<std::string> of_ended(const std::vector<std::string> &paths)
{
    std::vector<std::string> ended;
    for (const std::string &path : paths) {
        const pid_t pid = creator_of(path);
        if (pid <= 0 || (kill(pid, 0) == -1 && errno == ESRCH))
            ended.push_back(path);
    }
    return ended;
}

std::string hex(long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", value);
    return buf;
}

// Children not reaped yet; killed if a test ends early.
std::vector<pid_t> g_running;

struct Spawn {
    bool ignore_hup = false;
    bool under_timeout = false; // run as `timeout 600 rudidu ...`
    uid_t user = 0;             // run as this user (and group)
    std::string program = {};   // the rudidu to run; RUDIDU_BIN when empty
};

// Starts rudidu in its own process group with no terminal I/O.
pid_t start(const std::vector<std::string> &args, Spawn how = {})
{
    std::vector<std::string> argv;
    if (how.under_timeout)
        argv = {"timeout", "600"};
    argv.push_back(how.program.empty() ? testsupport::program_path("RUDIDU_BIN") : how.program);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = testsupport::start_quiet(
        argv, {.own_group = true, .ignore_hup = how.ignore_hup, .user = how.user});
    g_running.push_back(pid);
    return pid;
}

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::erase(g_running, pid);
    return status;
}

bool killed_by(int status, int signo) { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }

// The three waits a client can be stopped in, each with the request whose
// arrival at the agent shows that the client waits.
enum class Wait { subscription, action, transfer };

const char *request_of(Wait w)
{
    switch (w) {
    case Wait::subscription: return "APP_TM_SUBSCRIBE_REQUEST";
    case Wait::action: return "APP_ACTION_REGISTRATION_REQUEST";
    case Wait::transfer: return "APP_FILE_SUBSCRIBE_REQUEST";
    }
    return "";
}

class StopSignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok()) << sim_.start_error();
        ASSERT_EQ(sim_.ctl({"pending-file", "pending"}).status, 0);
        char tmpl[] = "/tmp/rudidu-stop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
    }
    void TearDown() override
    {
        for (pid_t pid : std::vector<pid_t>(g_running)) {
            kill(pid, SIGKILL);
            wait_status(pid);
        }
        fs::remove_all(tmp_);
    }

    std::vector<std::string> args_for(Wait w, const std::string &tag) const
    {
        switch (w) {
        case Wait::subscription: return {"dataitem", "subscribe", "-n", "item-" + tag};
        case Wait::action: return {"action", "subscribe", "-n", "app-" + tag};
        case Wait::transfer: return {"file", "subscribe", "-n", "pending", "-D", "-p", tmp_};
        }
        return {};
    }

    pid_t start_waiting(Wait w, const std::string &tag, Spawn how = {})
    {
        return start(args_for(w, tag), how);
    }

    // Waits until the agent has seen count requests of w's kind in all.
    bool waiting(Wait w, std::size_t count)
    {
        const std::string type = request_of(w);
        return sim_.wait_journal_count([&](const std::string &l) { return is_type(l, type); }, count,
                                       30000)
            .has_value();
    }

    AgentSim sim_;
    std::string tmp_;
};

TEST_F(StopSignalTest, EachStopSignalRemovesWhatTheClientMadeAndEndsItBySignal)
{
    struct Case {
        int signo;
        Wait wait;
        Spawn how;
    };
    const Case cases[] = {
        {SIGINT, Wait::subscription, {}},
        {SIGHUP, Wait::action, {}},
        {SIGTERM, Wait::transfer, {}},
        {SIGTERM, Wait::action, {false, true}}, // timeout(1) passes it on
    };
    std::size_t seen[3] = {};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << strsignal(c.signo) << " case " << n);
        const pid_t pid = start_waiting(c.wait, "sig" + std::to_string(n++), c.how);
        ASSERT_TRUE(waiting(c.wait, ++seen[static_cast<int>(c.wait)]));
        EXPECT_FALSE(testsupport::client_leftovers().empty());
        kill(pid, c.signo);
        const int status = wait_status(pid);
        if (c.how.under_timeout)
            EXPECT_TRUE(killed_by(status, c.signo) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signo))
                << status;
        else
            EXPECT_TRUE(killed_by(status, c.signo)) << status;
        EXPECT_EQ(testsupport::client_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(StopSignalTest, AnIgnoredHangUpStaysIgnored)
{
    if (testsupport::under_emulation())
        GTEST_SKIP() << "qemu-user catches a hang-up that the program inherited as ignored, "
                        "so its blocking call ends with EINTR where the kernel would not interrupt it";
    const pid_t pid = start_waiting(Wait::subscription, "nohup", {true, false});
    ASSERT_TRUE(waiting(Wait::subscription, 1));
    kill(pid, SIGHUP);
    ASSERT_EQ(sim_.ctl({"set", "item-nohup", "double", "1"}).status, 0);
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::client_leftovers(), std::vector<std::string>{});
}

// Stopped while the -c command runs: the client's queues still exist then.
TEST_F(StopSignalTest, StopWhileTheCommandRunsRemovesTheQueues)
{
    const std::string ready = tmp_ + "/ready";
    ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
    const int reader = open(ready.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const pid_t pid = start({"action", "subscribe", "-n", "long", "-c", "echo > " + ready + "; sleep 600"});
    ASSERT_TRUE(waiting(Wait::action, 1));
    ASSERT_EQ(sim_.ctl({"action", "long"}).status, 0);
    pollfd p{reader, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "the command did not start";
    EXPECT_EQ(testsupport::client_leftovers().size(), 2u); // the reply queue and the action queue
    kill(pid, SIGTERM);
    EXPECT_TRUE(killed_by(wait_status(pid), SIGTERM));
    EXPECT_EQ(testsupport::client_leftovers(), std::vector<std::string>{});
    kill(-pid, SIGKILL); // the command, still running in the client's group
    close(reader);
}

// 60 clients stopped by SIGTERM and 60 by SIGKILL while they wait, in
// batches that each take more than half of the user's queue budget: a batch
// can start only when the one before left nothing behind (or its leftovers
// are swept). The next client then sweeps what SIGKILL left, but nothing of
// a living client or of another user.
TEST_F(StopSignalTest, ManyStoppedClientsLeaveNothingForTheNextOne)
{
    const uid_t user = client_user();
    if (!testsupport::may_act_as(user))
        GTEST_SKIP() << "the clients must run as a user of their own";
    const testsupport::ProgramForUser program(testsupport::program_path("RUDIDU_BIN"), user);
    if (program.path().empty())
        GTEST_SKIP() << program.why();
    ASSERT_EQ(chown("/var/eka/sock", user, user), 0);
    ASSERT_EQ(chown(tmp_.c_str(), user, user), 0);
    const Spawn as_client{false, false, user, program.path()};
    const Wait waits[] = {Wait::subscription, Wait::action, Wait::transfer};
    constexpr int kBatch = 20;
    // Every client here has made two things: a queue and a channel, or
    // (an action) two queues.
    constexpr std::size_t kMadePerClient = 2;
    std::size_t seen[3] = {};

    for (const int signo : {SIGTERM, SIGKILL}) {
        for (int batch = 0; batch < 3; ++batch) {
            SCOPED_TRACE(::testing::Message() << strsignal(signo) << " batch " << batch);
            std::vector<pid_t> pids;
            for (int i = 0; i < kBatch; ++i) {
                const Wait w = waits[i % 3];
                ++seen[i % 3];
                pids.push_back(start_waiting(w, std::to_string(signo) + "-" + std::to_string(batch) + "-" +
                                                    std::to_string(i), as_client));
            }
            for (Wait w : waits)
                ASSERT_TRUE(waiting(w, seen[static_cast<int>(w)]));
            // The batch's own things are there; nothing of an ended client is.
            const std::vector<std::string> present = testsupport::client_leftovers();
            EXPECT_GE(present.size(), kBatch * kMadePerClient);
            EXPECT_EQ(of_ended(present), std::vector<std::string>{});
            for (pid_t pid : pids)
                kill(pid, signo);
            int stopped = 0;
            for (pid_t pid : pids)
                stopped += killed_by(wait_status(pid), signo);
            EXPECT_EQ(stopped, kBatch);
            if (signo == SIGKILL)
                EXPECT_EQ(of_ended(testsupport::client_leftovers()).size(), kBatch * kMadePerClient);
            else
                EXPECT_EQ(testsupport::client_leftovers(), std::vector<std::string>{});
        }
    }

    // What must stay: a living client's queue and channel, and another
    // user's leftovers of an ended process.
    const pid_t living = start_waiting(Wait::subscription, "living", as_client);
    ASSERT_TRUE(waiting(Wait::subscription, ++seen[0]));
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    const std::string foreign_queue = "/voza_s_1_" + hex(ended) + "_0";
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 16;
    const mqd_t q = mq_open(foreign_queue.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_NE(q, -1);
    mq_close(q);
    const std::string foreign_channel = "/var/eka/sock/item-1-" + hex(ended) + "-0";
    ASSERT_EQ(mkfifo(foreign_channel.c_str(), 0660), 0);
    std::vector<std::string> kept;
    for (const std::string &path : testsupport::client_leftovers())
        if (path == "/dev/mqueue" + foreign_queue || path == foreign_channel ||
            path.find("_" + hex(living) + "_") != std::string::npos ||
            path.find("/item-living-") != std::string::npos)
            kept.push_back(path);
    ASSERT_EQ(kept.size(), 4u);
    std::sort(kept.begin(), kept.end());

    const pid_t show = start({"utils", "show"}, as_client);
    const int shown = wait_status(show);
    EXPECT_TRUE(WIFEXITED(shown) && WEXITSTATUS(shown) == 0) << shown;
    std::vector<std::string> left = testsupport::client_leftovers();
    std::sort(left.begin(), left.end());
    for (const std::string &path : kept)
        EXPECT_TRUE(std::binary_search(left.begin(), left.end(), path)) << path;
    // Of the ended clients only the other user's things are left.
    EXPECT_EQ(of_ended(left), (std::vector<std::string>{"/dev/mqueue" + foreign_queue, foreign_channel}));

    ASSERT_EQ(sim_.ctl({"set", "item-living", "double", "1"}).status, 0);
    const int status = wait_status(living);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    mq_unlink(foreign_queue.c_str());
    unlink(foreign_channel.c_str());
    EXPECT_EQ(testsupport::client_leftovers(), std::vector<std::string>{});
}

} // namespace
