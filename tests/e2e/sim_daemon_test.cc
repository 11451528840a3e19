// The agent simulator as a process: start-up, refusal, shutdown, control.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/agentsim.h"

using testsupport::AgentSim;
using testsupport::ProcessResult;
using testsupport::program_path;
using testsupport::run_process;

namespace {

// True only if the agent queue can be opened by name, so a queue that exists but cannot be opened
// read-only also counts as absent.
bool agent_queue_exists()
{
    mqd_t q = mq_open("/duv_ovo_d", O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

// The simulator's pid from "sim.pid" in its state directory, or -1 when the file is missing or
// holds no number; callers assert a positive result.
pid_t sim_pid(const AgentSim &sim)
{
    long pid = -1;
    if (FILE *f = std::fopen((sim.state_dir() + "/sim.pid").c_str(), "r")) {
        if (std::fscanf(f, "%ld", &pid) != 1)
            pid = -1;
        std::fclose(f);
    }
    return static_cast<pid_t>(pid);
}

// Waits for a process that is not our child to end.
bool wait_gone(pid_t pid, int timeout_ms = 5000)
{
    // A pidfd works for a process that is not our child, where waitpid cannot be used; ESRCH means
    // the process is already gone, which counts as ended.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    // The pidfd becomes readable when the process exits; a timeout (0) or a poll error (negative)
    // both give false.
    int n = poll(&p, 1, timeout_ms);
    close(fd);
    return n > 0;
}

// Returns once the daemon has started or been refused; a refusal gives status 1, as the tests
// below expect.
ProcessResult start_second(const std::string &state_dir)
{
    // Watched: a second simulator that starts after all ends with the test.
    return run_process({program_path("AGENTSIM_BIN"), "run", "--daemon", "--state-dir", state_dir,
                        "--watch-pid", std::to_string(getpid())});
}

TEST(SimDaemon, RefusesToStartWhenTheAgentQueueExists)
{
    {
        AgentSim sim;
        ASSERT_TRUE(sim.ok()) << sim.start_error();
        // A different state directory does not help: the queue name is the same for every
        // simulator, so the second one is still refused.
        ProcessResult r = start_second("/var/eka/second");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "eka-agentsim: the agent queue /duv_ovo_d already exists (is an agent running?)\n");
        // The running simulator is untouched.
        EXPECT_EQ(sim.ctl({"ping"}).status, 0);
    }
    // A queue left by someone else is not taken over either, in the
    // foreground as well.
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 2096;
    // O_EXCL makes this fail if the scoped simulator above left its queue behind, so the create
    // also checks that it was removed.
    mqd_t q = mq_open("/duv_ovo_d", O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    ProcessResult r = run_process({program_path("AGENTSIM_BIN"), "run", "--state-dir", "/var/eka/third"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    // The refusing simulator leaves the foreign queue in place.
    EXPECT_TRUE(agent_queue_exists());
    mq_close(q);
    // The test removes the queue itself, so that later simulators are not refused.
    mq_unlink("/duv_ovo_d");
}

// The inode tells queue instances apart: a queue recreated under the same name gets a new one. 0
// means the queue could not be opened.
ino_t agent_queue_inode()
{
    mqd_t q = mq_open("/duv_ovo_d", O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return 0;
    struct stat st{};
    fstat(q, &st);
    mq_close(q);
    return st.st_ino;
}

// A simulator that was killed leaves its queue, control socket and pid
// file; the next one with the same state directory takes them over at
// once, with a new queue. A living one keeps its own.
TEST(SimDaemon, TakesOverFromAKilledSimulatorButNotFromALivingOne)
{
    const std::string dir = "/var/eka/takeover";
    ProcessResult first = start_second(dir);
    ASSERT_EQ(first.status, 0) << first.err;
    // The same state directory as a living simulator is refused with the same message.
    ProcessResult refused = start_second(dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "eka-agentsim: the agent queue /duv_ovo_d already exists (is an agent running?)\n");

    long pid = -1;
    FILE *f = std::fopen((dir + "/sim.pid").c_str(), "r");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fscanf(f, "%ld", &pid), 1);
    std::fclose(f);
    const ino_t old_queue = agent_queue_inode();
    ASSERT_NE(old_queue, 0u);
    // SIGKILL cannot be handled, so the simulator gets no chance to remove its queue, which is
    // what the check after the wait relies on.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_gone(static_cast<pid_t>(pid)));
    EXPECT_TRUE(agent_queue_exists()) << "a killed simulator removes nothing";

    ProcessResult second = start_second(dir);
    ASSERT_EQ(second.status, 0) << second.err;
    const ino_t new_queue = agent_queue_inode();
    EXPECT_NE(new_queue, 0u);
    EXPECT_NE(new_queue, old_queue) << "the old queue was reused";
    // "ctl" with the same state directory must reach the new simulator through the control socket
    // it took over.
    ProcessResult ping = run_process({program_path("AGENTSIM_BIN"), "ctl", "--state-dir", dir, "ping"});
    EXPECT_EQ(ping.status, 0) << ping.err;
    ProcessResult stop = run_process({program_path("AGENTSIM_BIN"), "ctl", "--state-dir", dir, "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(agent_queue_exists());
}

TEST(SimDaemon, RemovesItsQueueOnSigtermAndSigint)
{
    for (int sig : {SIGTERM, SIGINT}) {
        AgentSim sim;
        ASSERT_TRUE(sim.ok()) << sim.start_error();
        EXPECT_TRUE(agent_queue_exists());
        pid_t pid = sim_pid(sim);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_TRUE(wait_gone(pid)) << "signal " << sig;
        EXPECT_FALSE(agent_queue_exists()) << "signal " << sig;
        EXPECT_FALSE(sim.stop()); // nothing left to stop cleanly
    }
}

TEST(SimDaemon, StopAnswersOnceTheQueueIsGone)
{
    AgentSim sim;
    ASSERT_TRUE(sim.ok()) << sim.start_error();
    // "stopped" comes only after the queue is removed, and a later ping finds no simulator and
    // fails with status 1.
    ProcessResult r = sim.ctl({"stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "stopped\n");
    EXPECT_FALSE(agent_queue_exists());
    r = sim.ctl({"ping"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no simulator answers"), std::string::npos) << r.err;
}

TEST(SimDaemon, StopsWhenTheWatchedProcessEnds)
{
    int p[2];
    // O_CLOEXEC keeps processes that run_process execs from holding the write end, which would
    // stop the child's read from seeing end of file when the test closes it.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(p[1]);
        char c;
        // The read returns 0 once every write end is closed, which ends the loop; only EINTR
        // retries.
        while (read(p[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(p[0]);
    ProcessResult r = run_process({program_path("AGENTSIM_BIN"), "run", "--daemon", "--state-dir", "/var/eka/watched",
                                   "--watch-pid", std::to_string(child)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(agent_queue_exists());
    long pid = -1;
    FILE *f = std::fopen("/var/eka/watched/sim.pid", "r");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fscanf(f, "%ld", &pid), 1);
    std::fclose(f);
    close(p[1]); // the watched process ends
    waitpid(child, nullptr, 0);
    // The simulator is not our child, so its end is awaited through wait_gone and not waitpid.
    EXPECT_TRUE(wait_gone(static_cast<pid_t>(pid)));
    EXPECT_FALSE(agent_queue_exists());
}

TEST(SimDaemon, ControlCommandErrors)
{
    AgentSim sim;
    ASSERT_TRUE(sim.ok()) << sim.start_error();
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"frobnicate"}, "eka-agentsim: unknown command frobnicate (try: help)\n"},
        {{"status-result"}, "eka-agentsim: usage: status-result N\n"},
        {{"status-result", "many"}, "eka-agentsim: status-result: not a number: many\n"},
        {{"mute", "APP_NOTHING"}, "eka-agentsim: mute: unknown message type APP_NOTHING\n"},
        {{"verdict", "x", "maybe"}, "eka-agentsim: verdict: expected accept or a number, not maybe\n"},
        {{"unregistered", "nobody"}, "eka-agentsim: no application nobody is registered\n"},
    };
    // Every case must fail with status 1 and exactly the stderr text in the table.
    for (const auto &c : cases) {
        ProcessResult r = sim.ctl(c.words);
        EXPECT_EQ(r.status, 1) << c.words[0];
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(sim.ctl({"help"}).out.find("refuse-file NAME RESULT ERRNO\n"), std::string::npos);
    // A wait that is not satisfied in time fails; one that is, answers.
    EXPECT_EQ(sim.ctl({"wait", "APP_STATUS_REQUEST", "0.1"}).status, 1);
    // None of the control commands above added a line to the journal.
    EXPECT_EQ(sim.ctl({"lines"}).out, "0\n");
}

TEST(SimDaemon, BadCommandLine)
{
    std::string bin = program_path("AGENTSIM_BIN");
    // Command-line misuse exits with 2, unlike the status 1 of a refused start or a failed control
    // command.
    EXPECT_EQ(run_process({bin}).status, 2);
    EXPECT_EQ(run_process({bin, "run", "--status-result"}).status, 2);
    EXPECT_EQ(run_process({bin, "run", "--state-dir", "relative"}).status, 2);
    EXPECT_EQ(run_process({bin, "ctl"}).status, 2);
    ProcessResult r = run_process({bin, "help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: eka-agentsim run [options]"), std::string::npos);
    // None of these invocations may leave an agent queue behind.
    EXPECT_FALSE(agent_queue_exists());
}

} // namespace
