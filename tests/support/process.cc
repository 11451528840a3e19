/*
 * Starts programs for tests. run_process fills in argv and the environment, forks with
 * close-on-exec pipes for the three standard streams, retries a start that never reaches exec,
 * writes the input, drains output and error until both end or the deadline passes, then reaps the
 * child; start_quiet forks a program without terminal I/O and leaves the waiting to the caller.
 * Both pass argv through emulated first.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

// Inherited entries survive unless their name is unset or set again, and opts.env is appended
// after them, so PATH=/x in opts.env replaces the inherited PATH exactly once; an entry without
// '=' is matched by its whole text.
std::vector<std::string> build_env(const ProcessOptions &opts)
{
    std::vector<std::string> env;
    auto overridden = [&](const std::string &entry) {
        auto name = entry.substr(0, entry.find('='));
        for (const auto &u : opts.unset)
            if (u == name)
                return true;
        for (const auto &e : opts.env)
            if (e.substr(0, e.find('=')) == name)
                return true;
        return false;
    };
    for (char **e = environ; *e; ++e)
        if (!overridden(*e))
            env.emplace_back(*e);
    for (const auto &e : opts.env)
        env.push_back(e);
    return env;
}

// The ELF machine this test program was built for.
#if defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t kOwnMachine = EM_ARM;
#elif defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kOwnMachine = EM_386;
#else
constexpr uint16_t kOwnMachine = EM_NONE;
#endif

// An executable ELF file for kOwnMachine (e_ident, e_type, then e_machine,
// little-endian on every architecture we build for).
bool own_architecture(const std::string &path)
{
    // Only a path with a slash is inspected; a bare name is left to execvp's PATH search.
    if (path.find('/') == std::string::npos || access(path.c_str(), X_OK) != 0)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Twenty bytes reach e_machine, since 16 bytes of e_ident and 2 of e_type come before it.
    unsigned char head[20] = {};
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return false;
    // Low byte first: bytes 0x3e then 0x01 read as 0x013e.
    return (head[18] | head[19] << 8) == kOwnMachine;
}

std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    const char *e = std::getenv("RUDIDU_EMULATOR");
    // Splits on spaces only, collapsing runs: " a  b " gives a and b; unset or empty gives no
    // words.
    for (const char *p = e ? e : ""; *p != '\0';) {
        const size_t len = std::strcspn(p, " ");
        if (len > 0)
            words.emplace_back(p, len);
        p += len;
        p += std::strspn(p, " ");
    }
    return words;
}

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

std::vector<std::string> emulated(std::vector<std::string> argv)
{
    const std::vector<std::string> words = emulator_words();
    if (words.empty())
        return argv;
    // Only the first match gets the words; the insert invalidates the iterator, hence the break.
    for (auto it = argv.begin(); it != argv.end(); ++it)
        if (own_architecture(*it)) {
            argv.insert(it, words.begin(), words.end());
            break;
        }
    return argv;
}

bool under_emulation() { return !emulator_words().empty(); }

namespace {

// How long a forked child may take to reach exec. A child of a test that
// runs many threads under qemu-user now and then never gets there (the
// emulator can deadlock in the child of a multithreaded fork): it is then
// killed and the start tried again.
constexpr int kExecWaitMs = 10000;
constexpr int kStartAttempts = 3;

// Held from making a child's pipes until the parent has closed its ends of
// them, so that no child of another thread inherits them: their ends close
// when our child execs or ends, and only then.
std::mutex forking;

// Whether the child got past fork to exec (or its end): the write end of a
// close-on-exec pipe that only the child holds closes then.
bool reached_exec(int seen)
{
    // A hang-up on the read end counts: n == 1 once the child's write end closes at exec or at its
    // end, and 0 when kExecWaitMs pass first.
    pollfd p{seen, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, kExecWaitMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1;
    }
}

} // namespace

ProcessResult run_process(const std::vector<std::string> &given, const ProcessOptions &opts)
{
    const std::vector<std::string> argv = emulated(given);
    ProcessResult r;
    std::vector<std::string> env = build_env(opts);
    std::vector<char *> cargv, cenv;
    // Built before forking, so the child only points environ at cenv and execs.
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    int out[2], err[2], in[2];
    pid_t pid = -1;
    // pid is reset to -1 after each failed try, so the loop ends at the first start that reaches
    // exec or after kStartAttempts tries.
    for (int attempt = 0; attempt < kStartAttempts && pid < 0; ++attempt) {
        int seen[2];
        {
            const std::lock_guard lock(forking);
            // dup2 clears close-on-exec on 0, 1 and 2 in the child, so only those copies survive
            // exec; a pipe that cannot be made returns status -1.
            if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC) ||
                pipe2(seen, O_CLOEXEC))
                return r;
            pid = fork();
            if (pid == 0) {
                dup2(in[0], 0);
                dup2(out[1], 1);
                dup2(err[1], 2);
                // 126 for a bad cwd and 127 for a failed exec tell the two failures apart.
                if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
                    _exit(126);
                environ = cenv.data();
                execvp(cargv[0], cargv.data());
                _exit(127);
            }
            // Once the parent's copies of the child's ends are gone, seen, out and err hang up
            // when the child ends.
            close(seen[1]);
            close(out[1]);
            close(err[1]);
            close(in[0]);
        }
        const bool started = pid > 0 && reached_exec(seen[0]);
        close(seen[0]);
        if (started)
            break;
        // A stuck child is killed and reaped and its pipes are closed before the next attempt, so
        // failed tries leave nothing behind.
        if (pid > 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        close(out[0]);
        close(err[0]);
        close(in[1]);
        pid = -1;
    }
    if (pid < 0)
        return r;
    // A partial write is not retried; closing in[1] then gives the child end of file on standard
    // input.
    if (!opts.input.empty()) {
        ssize_t ignored = write(in[1], opts.input.data(), opts.input.size());
        (void)ignored;
    }
    close(in[1]);

    // One deadline covers both streams: with 120 s allowed and 3.5 s gone, the next poll gets
    // 116500 ms.
    double deadline = now_seconds() + opts.timeout_seconds;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
        if (left_ms <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, left_ms);
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, whose 0 or -1 then closes that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Only a loop broken by the deadline leaves descriptors open here.
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    // The child is reaped even after SIGKILL; a killed child then reports 128 + 9 = 137.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.status = 128 + WTERMSIG(st);
    return r;
}

std::string program_path(const char *env_name)
{
    const char *p = std::getenv(env_name);
    return p ? p : "";
}

pid_t start_quiet(std::vector<std::string> argv, const QuietStart &how)
{
    argv = emulated(std::move(argv));
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (how.own_group)
            setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // Defaults are restored first, then SIGHUP is ignored if asked, so ignore_hup outlasts the
        // reset.
        for (int signo : {SIGINT, SIGTERM, SIGHUP})
            signal(signo, SIG_DFL);
        if (how.ignore_hup)
            signal(SIGHUP, SIG_IGN);
        // Supplementary groups go first, then the gid, then the uid, since after setuid the others
        // can no longer be changed; the gid takes the uid's number.
        if (how.user != 0 && (setgroups(0, nullptr) != 0 || setgid(how.user) != 0 || setuid(how.user) != 0))
            _exit(126);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    return pid;
}

} // namespace testsupport
