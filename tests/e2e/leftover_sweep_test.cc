// What the sweep of a starting client does to other clients' queues and
// channels, and what a stop signal right after start leaves: the built
// rudidu and the library against the agent simulator.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "eka_agent.h"
#include "support/agentsim.h"
#include "support/files.h"
#include "support/journal_json.h"
#include "support/isolation.h"
#include "support/process.h"

namespace {

using testsupport::AgentSim;
using testsupport::client_leftovers;
using testsupport::ended_pid;
using testsupport::is_type;

// Starts rudidu with no terminal I/O and the stop signals at their defaults.
pid_t start(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{testsupport::program_path("RUDIDU_BIN")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::start_quiet(argv);
}

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reads one byte from fd within timeout_ms; the byte, or -1.
int read_byte(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, timeout_ms) != 1 || read(fd, &c, 1) != 1)
        return -1;
    return static_cast<unsigned char>(c);
}

class LeftoverSweep : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim_.ok()) << sim_.start_error(); }
    AgentSim sim_;
};

// A program that gets its handle and then daemonises (fork, the parent
// exits, the child keeps the handle) keeps its queue through the next
// client's sweep, and its next exchange is answered.
TEST_F(LeftoverSweep, ADaemonisedProgramKeepsItsQueueAndGoesOnTalking)
{
    if (testsupport::under_emulation())
        GTEST_SKIP() << testsupport::kNoSubreaperUnderEmulation;
    const auto outcome = testsupport::run_in_child([](const auto &report) {
        // The orphaned child comes back to this process, which reaps it.
        report("subreaper", prctl(PR_SET_CHILD_SUBREAPER, 1));
        int ready[2], release[2], answered[2];
        if (pipe(ready) != 0 || pipe(release) != 0 || pipe(answered) != 0)
            _exit(2);
        const pid_t creator = fork();
        if (creator == 0) {
            agent_handle *handle = eka_gethandle();
            if (handle == nullptr)
                _exit(3);
            if (fork() == 0) {
                close(release[1]);
                const char c = 'y';
                if (write(ready[1], &c, 1) != 1)
                    _exit(4);
                char r;
                while (read(release[0], &r, 1) > 0) {
                }
                agent_info info{};
                const char ok = eka_getinfo(handle, &info) == EKA_OK ? 'y' : 'n';
                if (write(answered[1], &ok, 1) != 1)
                    _exit(5);
                eka_delete_handle(handle);
                _exit(0);
            }
            _exit(0); // the parent leaves; the child carries the handle on
        }
        close(ready[1]);
        close(release[0]);
        close(answered[1]);
        report("creator", wait_status(creator));
        report("daemon_ready", read_byte(ready[0], 10000));
        // Named by the creator's parent (this process) and the creator.
        char name[64];
        std::snprintf(name, sizeof name, "/dev/mqueue/voza_s_%x_%x_0", static_cast<unsigned>(getpid()),
                      static_cast<unsigned>(creator));

        const auto other = testsupport::run_rudidu({"utils", "show"});
        report("other_client", other.status);
        const auto left = client_leftovers();
        report("kept", std::count(left.begin(), left.end(), std::string(name)));
        close(release[1]);
        // Unanswered, the exchange would wait for ever: the wait is bounded
        // here, and the daemon ends with this process's group.
        report("answered", read_byte(answered[0], 10000));
        if (wait(nullptr) > 0)
            report("left_after", static_cast<long>(client_leftovers().size()));
    });
    ASSERT_EQ(outcome.fact("subreaper"), 0);
    ASSERT_EQ(outcome.fact("creator"), 0);
    ASSERT_EQ(outcome.fact("daemon_ready"), 'y');
    EXPECT_EQ(outcome.fact("other_client"), 0);
    EXPECT_EQ(outcome.fact("kept"), 1);
    EXPECT_EQ(outcome.fact("answered"), 'y');
    EXPECT_EQ(outcome.fact("left_after"), 0);
}

// Clients killed while they wait and not reaped yet are zombies: their ids
// still exist, but what they made is left over, and the next client
// removes it.
TEST_F(LeftoverSweep, KilledClientsNotReapedYetLeaveNothingForTheNextOne)
{
    // Few: their queues count against root's queue budget, which the
    // tests running beside this one share.
    constexpr int kClients = 4;
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(start({"dataitem", "subscribe", "-n", "zombie-" + std::to_string(i)}));
    const bool waiting = sim_.wait_journal_count(
                                [](const std::string &l) { return is_type(l, "APP_TM_SUBSCRIBE_REQUEST"); },
                                kClients, 30000)
                             .has_value();
    for (pid_t pid : clients)
        kill(pid, SIGKILL);
    int zombies = 0;
    for (pid_t pid : clients) {
        siginfo_t info{};
        zombies += waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
    }
    ASSERT_TRUE(waiting);
    ASSERT_EQ(zombies, kClients);
    // Each left its reply queue and its channel.
    EXPECT_EQ(client_leftovers().size(), 2u * kClients);
    const auto next = testsupport::run_rudidu({"utils", "show"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(client_leftovers(), std::vector<std::string>{});
    for (pid_t pid : clients)
        wait_status(pid);
}

// Leftovers that fill the machine's room for queues leave the next client
// no room for its own: it sweeps them and makes its queue after all,
// without a word about the first attempt. queues_max is this IPC
// namespace's own; the client runs without CAP_SYS_RESOURCE, which would
// let it past the limit.
TEST_F(LeftoverSweep, LeftoversThatFillTheQueueLimitMakeRoomForTheNextClient)
{
    constexpr const char *kQueuesMax = "/proc/sys/fs/mqueue/queues_max";
    const std::string saved = testsupport::read_file(kQueuesMax);
    if (saved.empty() || access(kQueuesMax, W_OK) != 0)
        GTEST_SKIP() << "cannot set " << kQueuesMax << " here";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv (util-linux)";
    constexpr int kLeftovers = 3;
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 16;
    for (int i = 0; i < kLeftovers; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/voza_s_1_%x_%d", static_cast<unsigned>(ended_pid()), i);
        const mqd_t q = mq_open(name, O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << name << ": " << std::strerror(errno);
        mq_close(q);
    }
    const auto before = client_leftovers();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kLeftovers));
    // Every queue of the namespace counts: room for exactly those there are.
    std::size_t queues = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/mqueue"))
        queues += entry.is_regular_file();
    testsupport::write_file(kQueuesMax, std::to_string(queues));
    if (testsupport::read_file(kQueuesMax) != std::to_string(queues) + "\n") {
        testsupport::write_file(kQueuesMax, saved);
        GTEST_SKIP() << kQueuesMax << " did not take the new limit here";
    }

    const auto run = testsupport::run_process({"setpriv", "--bounding-set=-sys_resource",
                                               "--inh-caps=-sys_resource",
                                               testsupport::program_path("RUDIDU_BIN"), "utils", "show"});
    testsupport::write_file(kQueuesMax, saved);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("failed to create"), std::string::npos) << run.out;
    EXPECT_EQ(client_leftovers(), std::vector<std::string>{});
}

// A channel that an ended program left without a queue (it made it through
// the platform layer alone) is not what a short command looks for; the
// next client that makes a channel of its own removes it.
TEST_F(LeftoverSweep, AClientThatMakesAChannelRemovesAnEndedOnesChannel)
{
    char path[128];
    std::snprintf(path, sizeof path, "/var/eka/sock/lone-1-%x-0", static_cast<unsigned>(ended_pid()));
    ASSERT_EQ(mkfifo(path, 0660), 0) << std::strerror(errno);
    const pid_t subscriber = start({"dataitem", "subscribe", "-n", "maker"});
    const bool subscribed = sim_.wait_journal_count(
                                    [](const std::string &l) { return is_type(l, "APP_TM_SUBSCRIBE_REQUEST"); },
                                    1, 30000)
                                .has_value();
    const bool removed = access(path, F_OK) != 0;
    kill(subscriber, SIGTERM);
    wait_status(subscriber);
    ASSERT_TRUE(subscribed);
    EXPECT_TRUE(removed);
    if (!removed)
        unlink(path);
    EXPECT_EQ(client_leftovers(), std::vector<std::string>{});
}

// The creating process named in a leftover's path ("voza_s_<ppid>_<pid>_0"
// or "<name>-<ppid>-<pid>-0"); 0 when there is none.
pid_t creator_of(const std::string &path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    const char sep = name.rfind("voza_", 0) == 0 ? '_' : '-';
    const std::size_t end = name.rfind(sep);
    const std::size_t start = end == std::string::npos || end == 0 ? end : name.rfind(sep, end - 1);
    if (start == std::string::npos)
        return 0;
    return static_cast<pid_t>(std::strtol(name.substr(start + 1, end - start - 1).c_str(), nullptr, 16));
}

// A stop signal that comes while the system call that creates the client's
// queue or channel runs: strace holds the call's return for a second, the
// signal is sent meanwhile and is pending when the call returns. What was
// made must be removed all the same.
TEST_F(LeftoverSweep, AStopSignalDuringTheCreationRemovesWhatWasMade)
{
    if (testsupport::run_process({"strace", "-V"}).status != 0)
        GTEST_SKIP() << "needs strace (scripts/deps.sh installs it)";
    struct Case {
        std::vector<std::string> args;
        const char *call;  // the system call that creates it
        const char *which; // its ordinal among such calls
        const char *made;  // part of the path of what it creates
    };
    const Case cases[] = {
        {{"utils", "show"}, "mq_open", "2", "/voza_s_"}, // the first opens the agent queue
        {{"dataitem", "subscribe", "-n", "held"}, "mknodat", "1", "/held-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const std::string call = c.call;
        std::vector<std::string> argv{"strace", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                      "inject=" + call + ":delay_exit=1000000:when=" + c.which,
                                      testsupport::program_path("RUDIDU_BIN")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv = testsupport::emulated(argv);
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const pid_t tracer = fork();
        if (tracer == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(cargv[0], cargv.data());
            _exit(127);
        }
        // Until it is made (the call is held), or strace gave up.
        pid_t client = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        bool tracer_ended = false;
        while (client == 0 && std::chrono::steady_clock::now() < deadline) {
            for (const std::string &path : client_leftovers())
                if (path.find(c.made) != std::string::npos)
                    client = creator_of(path);
            if (client == 0 && waitpid(tracer, &status, WNOHANG) == tracer) {
                tracer_ended = true;
                break;
            }
            if (client == 0)
                sched_yield();
        }
        if (tracer_ended && client == 0)
            GTEST_SKIP() << "strace could not trace rudidu here (status " << status << ")";
        ASSERT_NE(client, 0) << "nothing made within 10 s";
        kill(client, SIGTERM);
        if (!tracer_ended)
            status = wait_status(tracer);
        EXPECT_EQ(client_leftovers(), std::vector<std::string>{});
    }
}

// Stop signals at random moments just after start, most of them while
// the client creates its queue: whatever a stopped client made, it removed
// (RUDIDU_SIGNAL_RUNS sets the number of runs). The random pause before
// each signal is the stimulus, not a wait for an event.
TEST_F(LeftoverSweep, StopSignalsRightAfterStartLeaveNothing)
{
    const char *env = std::getenv("RUDIDU_SIGNAL_RUNS");
    const int runs = env != nullptr ? std::atoi(env) : 300;
    // Pauses up to a whole run's length, measured here: the signal then
    // falls anywhere from before the handler exists to after the exit.
    const auto started = std::chrono::steady_clock::now();
    constexpr int kCalibration = 5;
    for (int i = 0; i < kCalibration; ++i)
        ASSERT_EQ(wait_status(start({"utils", "show"})), 0);
    const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count() /
                        kCalibration;
    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<long> pause_us(0, std::max<long>(run_us, 1));
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    int stopped = 0, leaving = 0;
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = start({"utils", "show"});
        const long us = pause_us(random);
        const timespec pause{us / 1000000, (us % 1000000) * 1000};
        nanosleep(&pause, nullptr);
        const int signo = signals[i % 3];
        kill(pid, signo);
        const int status = wait_status(pid);
        stopped += WIFSIGNALED(status) && WTERMSIG(status) == signo;
        // Checked before the next client, whose sweep would hide it.
        const auto left = client_leftovers();
        if (!left.empty()) {
            ++leaving;
            ADD_FAILURE() << "run " << i << " (" << strsignal(signo) << " after " << us
                          << " us) left " << left.front();
            for (const std::string &path : left)
                if (path.rfind("/dev/mqueue/", 0) == 0)
                    mq_unlink(path.c_str() + 11);
                else
                    unlink(path.c_str());
        }
    }
    std::printf("%d runs, %d stopped by their signal, %d left something\n", runs, stopped, leaving);
    EXPECT_EQ(leaving, 0);
}

} // namespace
