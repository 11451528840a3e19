/*
 * Gives tests process-level isolation helpers. It captures descriptors into anonymous append-only
 * files and runs a body in a forked child that reports its output, exit status and key=value
 * facts. It checks what another uid may do, each check in a throwaway child so this process keeps
 * its own ids, and it sets up mount namespaces, overlays and bind mounts, returning 0 or an errno.
 * ProgramForUser makes a world-executable copy when a uid cannot run a program where it lies, and
 * ScratchDir gives a temporary mount point that its destructor unmounts and removes.
 */
#include "support/isolation.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Append-only: a test child and the processes it starts share one open
// file here, and a memfd's shared position is not serialised across
// processes (unlike a regular file's), so two concurrent writes could land
// at the same offset and one would overwrite the other. O_APPEND places
// every write at the end under the file's own lock. Captures are read with
// pread, which ignores the position.
int anonymous_file(const char *name)
{
    // MFD_CLOEXEC keeps the file out of exec'd programs unless it is dup2'd onto a standard
    // descriptor, as run_in_child does.
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// For calls that return 0 or -1: gives 0 on success, otherwise errno.
int errno_or(int rc)
{
    return rc == 0 ? 0 : errno;
}

} // namespace

FdCapture::FdCapture(int fd) : fd_(fd)
{
    // Flushing first sends text buffered before the capture to its real destination, not to the
    // capture file.
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = anonymous_file("capture");
    saved_ = dup(fd_);
    // If either step failed, nothing is redirected, and stop() returns whatever the file holds,
    // usually "".
    if (file_ >= 0 && saved_ >= 0)
        dup2(file_, fd_);
}

FdCapture::~FdCapture()
{
    stop();
}

std::string FdCapture::stop()
{
    // Flushing before the restore puts text buffered during the capture into the capture; later
    // calls find both descriptors closed and return the saved text.
    if (saved_ >= 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    if (file_ >= 0) {
        text_ = read_fd(file_);
        close(file_);
        file_ = -1;
    }
    return text_;
}

std::string read_fd(int fd)
{
    std::string text;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        // pread from offset 0 reads the whole content whatever the descriptor's position; the loop
        // stops at end of file or at an error other than EINTR.
        const ssize_t got = pread(fd, buf, sizeof buf, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, static_cast<size_t>(got));
        offset += got;
    }
    return text;
}

void ChildReport::operator()(std::string_view key, long value) const
{
    // %.*s is used because a string_view need not be NUL-terminated; ("bytes", 42) writes
    // "bytes=42\n".
    dprintf(fd_, "%.*s=%ld\n", static_cast<int>(key.size()), key.data(), value);
}

long ChildOutcome::fact(const std::string &key) const
{
    // LONG_MIN marks a missing key.
    if (facts.count(key) != 1)
        return LONG_MIN;
    return facts.find(key)->second;
}

ChildOutcome run_in_child(const std::function<void(const ChildReport &)> &body,
                          unsigned timeout_seconds)
{
    ChildOutcome outcome;
    const int out = anonymous_file("child-out");
    const int err = anonymous_file("child-err");
    const int facts = anonymous_file("child-facts");
    // If any file cannot be made, no child runs and the outcome comes back as constructed.
    if (out < 0 || err < 0 || facts < 0)
        return outcome;
    // Flushing before the fork keeps buffered output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // When the timeout passes, SIGALRM ends the child, which shows as status 142 (128 + 14).
        alarm(timeout_seconds);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // dup2 leaves the new standard descriptors without close-on-exec, so programs the body
        // starts write into the same files.
        body(ChildReport(facts));
        std::fflush(nullptr);
        // _exit skips exit handlers and static destructors, which belong to the parent's state.
        _exit(0);
    }
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit with code 3 gives status 3; death by SIGKILL (9) gives 137.
        if (WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.status = 128 + WTERMSIG(status);
        outcome.out = read_fd(out);
        outcome.err = read_fd(err);
        const std::string lines = read_fd(facts);
        size_t start = 0;
        // Each line is split at its first '='; for example, "a=5\nb" yields a=5 and skips "b", and
        // strtol turns a non-numeric value into 0.
        while (start < lines.size()) {
            size_t end = lines.find('\n', start);
            if (end == std::string::npos)
                end = lines.size();
            const std::string line = lines.substr(start, end - start);
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                outcome.facts.emplace(line.substr(0, eq), std::strtol(line.c_str() + eq + 1, nullptr, 10));
            start = end + 1;
        }
    }
    close(out);
    close(err);
    close(facts);
    return outcome;
}

bool may_act_as(unsigned uid)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 ? 0 : 1);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Whether user uid (with no supplementary groups) may execute path, every
// directory on the way included.
bool may_run_as(unsigned uid, const std::string &path)
{
    // access() checks with the real ids just set, so the answer holds for that uid itself.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
                      access(path.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool in_user_namespace()
{
    // The machine's own namespace maps every id onto itself.
    FILE *map = std::fopen("/proc/self/uid_map", "re");
    if (map == nullptr)
        return false;
    unsigned long inside = 1, outside = 1, count = 0;
    const int fields = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
    std::fclose(map);
    // The initial namespace maps 0 to 0 for 4294967295 ids; any other first line, or one that
    // cannot be parsed, means a user namespace, while an unreadable map counts as none.
    return !(fields == 3 && inside == 0 && outside == 0 && count == 4294967295UL);
}

ProgramForUser::ProgramForUser(const std::string &program, unsigned uid)
{
    if (may_run_as(uid, program)) {
        path_ = program;
        return;
    }
    const std::string who = "user " + std::to_string(uid);
    // A fresh directory under /tmp holds the copy; the directory and the file both get mode 0755
    // so that uid can enter and execute.
    char dir[] = "/tmp/rudidu-program-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        why_ = who + " cannot run " + program + ", and no directory for a copy: " + std::strerror(errno);
        return;
    }
    copy_dir_ = dir;
    const std::string copy = copy_dir_ + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(program, copy, ec);
    // ec is checked first, so the message names the copy error if there was one and otherwise the
    // chmod errno.
    if (ec || chmod(copy_dir_.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
        why_ = who + " cannot run " + program + ", and copying it to " + copy_dir_ + " failed: " +
               (ec ? ec.message() : std::string(std::strerror(errno)));
        return;
    }
    // path_ stays empty whenever why_ is set.
    if (!may_run_as(uid, copy)) {
        why_ = who + " can run neither " + program + " nor its copy " + copy;
        return;
    }
    path_ = copy;
}

ProgramForUser::~ProgramForUser()
{
    if (!copy_dir_.empty()) {
        std::error_code ec;
        // Removal errors are ignored.
        std::filesystem::remove_all(copy_dir_, ec);
    }
}

int enter_private_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        return errno;
    // Making every mount recursively private keeps later mounts from spreading back to the parent
    // namespace.
    return errno_or(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
}

ScratchDir::ScratchDir()
{
    char name[] = "/tmp/rudidu-mounts-XXXXXX";
    if (mkdtemp(name) != nullptr)
        path_ = name;
}

ScratchDir::~ScratchDir()
{
    if (path_.empty())
        return;
    // Lazily detaches any mount on the directory so that rmdir can succeed; the results of both
    // calls are ignored.
    umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
}

int make_writable_overlay(const std::string &dir, const std::string &scratch)
{
    // The tmpfs holds the upper and work directories, which the overlay needs on one filesystem;
    // writes to dir then land in memory and the files underneath stay unchanged.
    if (mount("rudidu-scratch", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0)
        return errno;
    const std::string upper = scratch + "/upper";
    const std::string work = scratch + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
        return errno;
    // For example, dir "/etc/x" and scratch "/tmp/s" give
    // "lowerdir=/etc/x,upperdir=/tmp/s/upper,workdir=/tmp/s/work".
    const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    return errno_or(mount("overlay", dir.c_str(), "overlay", 0, options.c_str()));
}

int bind_file(const std::string &file, const std::string &target)
{
    return errno_or(mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr));
}

pid_t ended_pid()
{
    const pid_t pid = fork();
    // The child is reaped before returning, so the pid names no running process unless the kernel
    // reuses it.
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> client_leftovers()
{
    std::vector<std::string> found;
    for (const char *dir : {"/dev/mqueue", "/var/eka/sock"}) {
        DIR *d = opendir(dir);
        if (d == nullptr)
            continue;
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // Dot entries and the agent's own queue are skipped; a missing directory adds nothing.
            if (name != "." && name != ".." && name != "duv_ovo_d")
                found.push_back(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    return found;
}

} // namespace testsupport
