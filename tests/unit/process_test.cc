// Process and system services: signal handlers, detached threads, the
// operating-system description, and the update launcher. The launcher keeps
// process-wide state that is never cleared, so each launcher test runs in a
// forked child; a child that needs an update program gets its own mount
// namespace with a writable overlay on /usr/bin holding a stub script as
// /usr/bin/zad-ara (the machine's /usr/bin is never touched).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eka_platform.h"
#include "support/isolation.h"

namespace {

using testsupport::ChildReport;
using testsupport::FdCapture;

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// ---- Signals ----

volatile sig_atomic_t seen_int = 0;
volatile sig_atomic_t seen_term = 0;

void record_signal(int signo)
{
    if (signo == SIGINT)
        seen_int = seen_int + 1;
    if (signo == SIGTERM)
        seen_term = seen_term + 1;
}

TEST(SetupSignals, GivesMinusOneYetInstallsIntAndTerm)
{
    seen_int = 0;
    seen_term = 0;
    EXPECT_EQ(eka_setup_signals(record_signal), -1);

    for (int signo : {SIGINT, SIGTERM}) {
        struct sigaction installed {};
        ASSERT_EQ(sigaction(signo, nullptr, &installed), 0);
        EXPECT_EQ(installed.sa_handler, record_signal);
        // No SA_RESTART: a handled signal makes blocking calls fail with EINTR.
        EXPECT_EQ(installed.sa_flags & SA_RESTART, 0);
    }
    raise(SIGINT);
    raise(SIGTERM);
    raise(SIGTERM);
    EXPECT_EQ(seen_int, 1);
    EXPECT_EQ(seen_term, 2);

    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

// ---- Threads ----

// What a started thread saw of itself, handed back under a lock.
struct ThreadView {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    pthread_t self{};
    void *arg = nullptr;
    int detach_state = -1;
    size_t stack_size = 0;

    bool wait()
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return ran; });
    }
};

void *observe(void *arg)
{
    auto *view = static_cast<ThreadView *>(arg);
    pthread_attr_t attr;
    int detach_state = -1;
    size_t stack_size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &detach_state);
        pthread_attr_getstacksize(&attr, &stack_size);
        pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(view->mu);
    view->self = pthread_self();
    view->arg = arg;
    view->detach_state = detach_state;
    view->stack_size = stack_size;
    view->ran = true;
    view->cv.notify_all();
    return nullptr;
}

size_t default_stack_size()
{
    pthread_attr_t attr;
    size_t size = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(TaskCreate, DefaultStackRunsDetachedWithArgument)
{
    ThreadView view;
    eka_task_attr attr{};
    attr.arg = &view;
    pthread_t id{};
    ASSERT_EQ(eka_task_create(&id, &attr, observe), 0);
    ASSERT_TRUE(view.wait());
    std::lock_guard lock(view.mu);
    EXPECT_EQ(view.arg, &view);
    EXPECT_TRUE(pthread_equal(view.self, id));
    EXPECT_EQ(view.detach_state, PTHREAD_CREATE_DETACHED);
    EXPECT_GE(view.stack_size, default_stack_size());
}

TEST(TaskCreate, GivenStackSizeIsUsed)
{
    constexpr size_t kStack = 256 * 1024;
    ASSERT_NE(kStack, default_stack_size());
    ThreadView view;
    eka_task_attr attr{};
    attr.stack_size = kStack;
    attr.arg = &view;
    pthread_t id{};
    ASSERT_EQ(eka_task_create(&id, &attr, observe), 0);
    ASSERT_TRUE(view.wait());
    std::lock_guard lock(view.mu);
    EXPECT_EQ(view.stack_size, kStack);
    EXPECT_EQ(view.detach_state, PTHREAD_CREATE_DETACHED);
}

TEST(TaskCreate, StackBelowMinimumIsRefused)
{
    std::atomic<bool> started{false};
    eka_task_attr attr{};
    attr.stack_size = 16;
    attr.arg = &started;
    pthread_t id = pthread_self();
    FdCapture out(STDOUT_FILENO);
    const int rc = eka_task_create(&id, &attr, [](void *arg) -> void * {
        static_cast<std::atomic<bool> *>(arg)->store(true);
        return nullptr;
    });
    EXPECT_EQ(out.stop(), "pthread_attr_setstacksize. [Invalid argument] \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    EXPECT_TRUE(pthread_equal(id, pthread_self()));
}

TEST(TaskCreate, MissingRecordOrRoutineIsRefused)
{
    eka_task_attr attr{};
    pthread_t id{};
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(eka_task_create(&id, nullptr, observe), EKA_ERR_FAILED);
    EXPECT_EQ(eka_task_create(&id, &attr, nullptr), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "pthread_create: failed [Invalid argument]\n"
                          "pthread_create: failed [Invalid argument]\n");
}

TEST(TaskCreate, IdMayBeOmitted)
{
    ThreadView view;
    eka_task_attr attr{};
    attr.arg = &view;
    ASSERT_EQ(eka_task_create(nullptr, &attr, observe), 0);
    EXPECT_TRUE(view.wait());
}

// ---- System data ----

TEST(OsInfo, BufferBelow421IsRefusedUntouched)
{
    for (uint64_t len : {uint64_t{0}, uint64_t{420}}) {
        SCOPED_TRACE(len);
        std::string buf(512, '#');
        FdCapture out(STDOUT_FILENO);
        EXPECT_EQ(eka_osinfo_get(buf.data(), len), EKA_ERR_FAILED);
        EXPECT_EQ(out.stop(), "buffer size is not large enough to contain the OS information. "
                              "Try increase the size to 421 bytes\n");
        EXPECT_EQ(buf, std::string(512, '#'));
    }
}

TEST(OsInfo, DescribesSystemReleaseVersionMachine)
{
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const std::string expected = std::string("system: ") + u.sysname + "  release: " + u.release +
                                 " version: " + u.version + " machine: " + u.machine;
    for (uint64_t len : {uint64_t{421}, uint64_t{4096}}) {
        SCOPED_TRACE(len);
        std::string buf(4096, '#');
        FdCapture out(STDOUT_FILENO);
        ASSERT_EQ(eka_osinfo_get(buf.data(), len), 0);
        EXPECT_EQ(out.stop(), "");
        EXPECT_EQ(std::string(buf.c_str()), expected);
        // Nothing past the terminator is written.
        EXPECT_EQ(buf.find_first_not_of('#', expected.size() + 1), std::string::npos);
    }
    EXPECT_EQ(eka_osinfo_get(nullptr, 421), EKA_ERR_FAILED);
}

TEST(ProcessId, IsThisProcess)
{
    EXPECT_EQ(eka_get_processid(), static_cast<int64_t>(getpid()));
}

TEST(Semaphores, DoNothingAndSucceed)
{
    int sem = 0;
    for (void *arg : {static_cast<void *>(nullptr), static_cast<void *>(&sem)}) {
        EXPECT_EQ(eka_sem_create(arg), 0);
        EXPECT_EQ(eka_sem_take(arg), 0);
        EXPECT_EQ(eka_sem_give(arg), 0);
        EXPECT_EQ(eka_sem_delete(arg), 0);
    }
    EXPECT_EQ(sem, 0);
}

// ---- Update launcher ----

constexpr const char *kLaunchLines = "eka_ota_exec :: starting OTA mod\n"
                                     "going to run :  /usr/bin/zad-ara\n";
constexpr const char *kExecFailedLine = "eka_run_ota_exec: failed to do execl\n";
constexpr const char *kWarning = "[WARNING] eka_ota_init :: OTA update task is already running\n";

// Says what it was started with: its arguments and one variable of the
// environment it inherited.
constexpr const char *kReportingStub = "#!/bin/sh\n"
                                       "echo \"zad-ara ran: argc=$# arg0=$0 env=$OTA_TEST_MARK\"\n";

// Inside a launcher child: a mount namespace of its own with a writable
// /usr/bin holding script as /usr/bin/zad-ara (or no such file when script
// is null), and a file over /dev/console so that system-log lines that find
// no logger stay inside the test. Reports "setup" 0 or an errno value.
void prepare_child(const ChildReport &report, const std::string &scratch, const char *script)
{
    int error = testsupport::enter_private_mount_namespace();
    if (error == 0)
        error = testsupport::make_writable_overlay("/usr/bin", scratch);
    const std::string console = scratch + "/console";
    if (error == 0) {
        FILE *f = std::fopen(console.c_str(), "w");
        error = f != nullptr && std::fclose(f) == 0 ? 0 : errno;
    }
    if (error == 0)
        error = testsupport::bind_file(console, "/dev/console");
    if (error == 0 && unlink("/usr/bin/zad-ara") != 0 && errno != ENOENT)
        error = errno;
    if (error == 0 && script != nullptr) {
        FILE *f = std::fopen("/usr/bin/zad-ara", "w");
        if (f == nullptr || std::fputs(script, f) < 0 || std::fclose(f) != 0 ||
            chmod("/usr/bin/zad-ara", 0755) != 0)
            error = errno != 0 ? errno : EIO;
    }
    report("setup", error);
}

TEST(OtaLaunch, RunsUpdateProgramWithItsPathAndEnvironment)
{
    testsupport::ScratchDir scratch;
    const auto child = testsupport::run_in_child([&](const ChildReport &report) {
        prepare_child(report, scratch.path(), kReportingStub);
        setenv("OTA_TEST_MARK", "inherited", 1);
        report("init", eka_ota_init());
        report("finish", eka_ota_finish());
        // The wait is real: the program's line is there once finish returns.
        report("ran_before_finish_returned",
               testsupport::read_fd(STDOUT_FILENO).find("zad-ara ran") != std::string::npos);
    });
    ASSERT_EQ(child.status, 0) << child.err;
    ASSERT_EQ(child.fact("setup"), 0);
    EXPECT_EQ(child.fact("init"), 0);
    EXPECT_EQ(child.fact("finish"), 0);
    EXPECT_EQ(child.fact("ran_before_finish_returned"), 1);
    EXPECT_EQ(child.out, std::string(kLaunchLines) +
                             "zad-ara ran: argc=0 arg0=/usr/bin/zad-ara env=inherited\n");
    EXPECT_EQ(child.err, "");
}

// Once started, the launcher only warns, before and after the wait; the
// warning goes to the system log (standard error) and to the log stream.
TEST(OtaLaunch, SecondInitWarnsWithoutStartingAgain)
{
    testsupport::ScratchDir scratch;
    const auto child = testsupport::run_in_child([&](const ChildReport &report) {
        prepare_child(report, scratch.path(), kReportingStub);
        eka_setlog_fs(stdout);
        report("pid", getpid());
        report("first", eka_ota_init());
        report("again_running", eka_ota_init());
        report("finish", eka_ota_finish());
        report("again_finished", eka_ota_init());
        report("other_children", waitpid(-1, nullptr, WNOHANG));
    });
    ASSERT_EQ(child.status, 0) << child.err;
    ASSERT_EQ(child.fact("setup"), 0);
    EXPECT_EQ(child.fact("first"), 0);
    EXPECT_EQ(child.fact("again_running"), 0);
    EXPECT_EQ(child.fact("finish"), 0);
    EXPECT_EQ(child.fact("again_finished"), 0);
    EXPECT_EQ(child.fact("other_children"), -1);
    EXPECT_EQ(count(child.out, "zad-ara ran"), 1u) << child.out;
    EXPECT_EQ(count(child.out, "eka_ota_exec :: starting OTA mod\n"), 1u) << child.out;
    EXPECT_EQ(count(child.out, kWarning), 2u) << child.out;
    const std::string stderr_line = "duvozoz[" + std::to_string(child.fact("pid")) + "]: " + kWarning;
    EXPECT_EQ(child.err, stderr_line + stderr_line);
}

// Without the program the launched child says so and ends by itself: it
// never comes back into the caller's code, and what the caller had
// buffered on standard output before the launch is written once.
TEST(OtaLaunch, MissingProgramChildPrintsThreeLinesAndEnds)
{
    testsupport::ScratchDir scratch;
    const auto child = testsupport::run_in_child([&](const ChildReport &report) {
        prepare_child(report, scratch.path(), nullptr);
        std::printf("buffered before launch\n");
        report("init", eka_ota_init());
        report("returned_to_caller", 1);
        report("finish", eka_ota_finish());
    });
    ASSERT_EQ(child.status, 0) << child.err;
    ASSERT_EQ(child.fact("setup"), 0);
    EXPECT_EQ(child.fact("init"), 0);
    EXPECT_EQ(child.fact("returned_to_caller"), 1); // exactly once: the parent only
    EXPECT_EQ(child.fact("finish"), 0);
    EXPECT_EQ(child.out, std::string("buffered before launch\n") + kLaunchLines + kExecFailedLine);
}

// The launched child ends with 127 through _exit: the caller's exit
// handlers do not run in it.
TEST(OtaLaunch, MissingProgramChildExitsWith127)
{
    testsupport::ScratchDir scratch;
    const auto child = testsupport::run_in_child([&](const ChildReport &report) {
        prepare_child(report, scratch.path(), nullptr);
        std::atexit([] { std::printf("exit handler ran\n"); });
        report("init", eka_ota_init());
        int status = 0;
        report("reaped", waitpid(-1, &status, 0) > 0);
        report("exit_status", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    });
    ASSERT_EQ(child.status, 0) << child.err;
    ASSERT_EQ(child.fact("setup"), 0);
    EXPECT_EQ(child.fact("init"), 0);
    EXPECT_EQ(child.fact("reaped"), 1);
    EXPECT_EQ(child.fact("exit_status"), 127);
    EXPECT_EQ(count(child.out, "exit handler ran"), 0u) << child.out;
}

// The wait also returns when the program stops; a second wait then sees it end.
TEST(OtaLaunch, FinishReturnsWhenProgramStops)
{
    testsupport::ScratchDir scratch;
    const auto child = testsupport::run_in_child(
        [&](const ChildReport &report) {
            prepare_child(report, scratch.path(), "#!/bin/sh\nkill -STOP $$\necho resumed\n");
            report("init", eka_ota_init());
            report("stopped", eka_ota_finish());
            kill(0, SIGCONT); // the child's process group holds the program
            report("ended", eka_ota_finish());
        },
        30);
    ASSERT_EQ(child.status, 0) << child.err;
    ASSERT_EQ(child.fact("setup"), 0);
    EXPECT_EQ(child.fact("init"), 0);
    EXPECT_EQ(child.fact("stopped"), 0);
    EXPECT_EQ(child.fact("ended"), 0);
    EXPECT_EQ(child.out, std::string(kLaunchLines) + "resumed\n");
}

TEST(OtaFinish, WithoutLaunchFailsWithWaitpidError)
{
    const auto child = testsupport::run_in_child(
        [](const ChildReport &report) { report("finish", eka_ota_finish()); });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.fact("finish"), EKA_ERR_FAILED);
    EXPECT_EQ(child.err, "waitpid: No child processes\n");
    EXPECT_EQ(child.out, "");
}

} // namespace
