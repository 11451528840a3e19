/*
 * Runs the simulator daemon for a test and watches it from outside. The constructor starts it in a
 * fresh state directory, and ctl() sends it commands by running the same binary a second time. The
 * journal helpers read the journal file a piece at a time through LineReader and wake on inotify
 * events instead of sleeping. stop() asks the daemon to end, falls back to signals if its process
 * outlives the request, and then scans the daemon's log for sanitizer reports.
 */
#include "support/agentsim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

long now_ms()
{
    // CLOCK_MONOTONIC keeps deadlines from moving when the wall clock is set; for example, 2 s and
    // 500000000 ns give 2500 ms.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

pid_t read_pid(const std::string &path)
{
    // Returns -1 when the file is missing or does not start with a number, which makes stop() skip
    // waiting for the process.
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    long pid = -1;
    if (std::fscanf(f, "%ld", &pid) != 1)
        pid = -1;
    std::fclose(f);
    return static_cast<pid_t>(pid);
}

// Waits for a process that is not our child to end (pidfd poll).
bool wait_gone(pid_t pid, int timeout_ms)
{
    // A pidfd becomes readable when the process exits; ESRCH from pidfd_open means the process is
    // already gone, which counts as success, while any other open error counts as failure.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    close(fd);
    // poll returns 0 on timeout, so only a readable pidfd yields true.
    return n > 0;
}

// Reads the complete lines appended to a file since `offset`.
class LineReader {
public:
    explicit LineReader(std::string path) : path_(std::move(path)) {}

    // Reading resumes at offset_, so each call returns only the lines completed since the previous
    // call; for example, a file holding "a\nb" yields ["a"] and keeps "b", and after "c\n" is
    // appended the next call yields ["bc"].
    std::vector<std::string> more()
    {
        std::vector<std::string> lines;
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return lines;
        // Nothing is read unless the seek lands exactly at the saved offset.
        if (lseek(fd, offset_, SEEK_SET) == offset_) {
            char buf[8192];
            ssize_t got;
            while ((got = read(fd, buf, sizeof buf)) > 0) {
                partial_.append(buf, static_cast<std::size_t>(got));
                offset_ += got;
            }
        }
        close(fd);
        std::size_t start = 0, nl;
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            lines.push_back(partial_.substr(start, nl - start));
            start = nl + 1;
        }
        // The unterminated tail stays in partial_ until its newline arrives.
        partial_.erase(0, start);
        return lines;
    }

private:
    std::string path_;
    off_t offset_ = 0;
    std::string partial_;
};

} // namespace

AgentSim::AgentSim(std::vector<std::string> extra_args)
{
    // The binary path comes from the environment; without it nothing starts and ok() stays false.
    std::string bin = program_path("AGENTSIM_BIN");
    if (bin.empty()) {
        start_error_ = "AGENTSIM_BIN is not set";
        return;
    }
    // The result is ignored: an existing directory is fine, and a real failure shows up in mkdtemp
    // below.
    mkdir("/var/eka", 0755);
    char tmpl[] = "/var/eka/agentsim-XXXXXX";
    if (!mkdtemp(tmpl)) {
        start_error_ = std::string("cannot make a state directory under /var/eka: ") + std::strerror(errno);
        return;
    }
    state_dir_ = tmpl;
    std::vector<std::string> argv = {bin,          "run",        "--daemon", "--state-dir",
                                     state_dir_,   "--watch-pid", std::to_string(getpid())};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    ProcessOptions opts;
    opts.timeout_seconds = 30;
    ProcessResult r = run_process(argv, opts);
    // A nonzero status leaves started_ false, so the destructor will not call stop().
    if (r.status != 0) {
        start_error_ = "eka-agentsim did not start (status " + std::to_string(r.status) + "): " + r.err;
        return;
    }
    started_ = true;
}

AgentSim::~AgentSim()
{
    if (started_)
        stop();
}

ProcessResult AgentSim::ctl(const std::vector<std::string> &words) const
{
    std::vector<std::string> argv = {program_path("AGENTSIM_BIN"), "ctl", "--state-dir", state_dir_};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcessOptions opts;
    opts.timeout_seconds = 60;
    return run_process(argv, opts);
}

bool AgentSim::stop()
{
    if (!started_)
        return true;
    // started_ is cleared first, so a second stop(), or the destructor after an explicit stop,
    // returns true at once.
    started_ = false;
    // The pid is read before the stop request, so the process can still be waited for afterwards.
    pid_t pid = read_pid(state_dir_ + "/sim.pid");
    ProcessResult r = ctl({"stop"});
    bool clean = r.status == 0;
    // The fallback goes in steps: up to 5 s for the request to take effect, then SIGTERM and 5 s
    // more, then SIGKILL and a last wait. Needing any of these steps, like a failed ctl, makes the
    // result false.
    if (pid > 0 && !wait_gone(pid, 5000)) {
        kill(pid, SIGTERM);
        if (!wait_gone(pid, 5000)) {
            kill(pid, SIGKILL);
            wait_gone(pid, 5000);
        }
        clean = false;
    }
    // The daemon's own stderr goes to its log: a sanitizer report there
    // would otherwise pass unseen.
    LineReader log(log_path());
    // A fresh reader starts at offset 0, so the whole log is scanned, even after a clean stop;
    // each hit records a nonfatal gtest failure.
    for (const auto &line : log.more())
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos)
            ADD_FAILURE() << "eka-agentsim: " << line;
    return clean;
}

std::vector<std::string> AgentSim::journal() const
{
    // A new reader starts at offset 0, so every complete line is returned and an unterminated last
    // line is left out.
    LineReader reader(journal_path());
    return reader.more();
}

std::optional<std::vector<std::string>> AgentSim::wait_journal_count(
    const std::function<bool(const std::string &)> &pred, std::size_t count, int timeout_ms) const
{
    std::vector<std::string> found;
    // No matches are needed, so the empty result comes back without waiting.
    if (count == 0)
        return found;
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0)
        return std::nullopt;
    // Watch before the first read, so that no append slips between the two.
    inotify_add_watch(in, journal_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    LineReader reader(journal_path());
    long deadline = now_ms() + timeout_ms;
    std::optional<std::vector<std::string>> result;
    for (;;) {
        // Matches add up across wakeups, and one batch can push the total past count; all of them
        // are returned, so count 2 with three new matching lines returns three.
        for (auto &line : reader.more())
            if (pred(line))
                found.push_back(std::move(line));
        if (found.size() >= count) {
            result = std::move(found);
            break;
        }
        long left = deadline - now_ms();
        // On timeout the result stays empty, even if some lines matched.
        if (left <= 0)
            break;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            char events[4096];
            // The inotify descriptor is nonblocking, so this loop drains every pending event and
            // the next poll waits for a new write; a wakeup with no new lines just loops again.
            while (read(in, events, sizeof events) > 0) {
            }
        }
    }
    close(in);
    return result;
}

std::optional<std::string> AgentSim::wait_journal(const std::function<bool(const std::string &)> &pred,
                                                  int timeout_ms) const
{
    auto lines = wait_journal_count(pred, 1, timeout_ms);
    if (!lines)
        return std::nullopt;
    return lines->front();
}

std::optional<std::string> AgentSim::wait_journal(std::string_view substring, int timeout_ms) const
{
    std::string needle(substring);
    return wait_journal([&](const std::string &line) { return line.find(needle) != std::string::npos; },
                        timeout_ms);
}

ProcessResult run_rudidu(const std::vector<std::string> &args, const ProcessOptions &opts)
{
    // The binary path comes from RUDIDU_BIN; args follow it unchanged.
    std::vector<std::string> argv = {program_path("RUDIDU_BIN")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, opts);
}

} // namespace testsupport
