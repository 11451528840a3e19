// Helpers for tests that change process-wide state or the file system view:
// capturing a file descriptor, running a body in a forked child, and
// mounting over fixed system paths inside a private mount namespace only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Redirects a file descriptor (1 or 2) into a temporary file while it
// lives; stdio is flushed on both ends.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Restores the descriptor and gives everything written to it.
    std::string stop();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

// Everything in a file from its start (by descriptor, without touching any
// stdio buffer of it).
std::string read_fd(int fd);

// What clients can have left behind: every queue in /dev/mqueue but the
// agent's, and every channel in /var/eka/sock, as full paths.
std::vector<std::string> client_leftovers();

// A process id that no process has: a child's, once it has been reaped.
pid_t ended_pid();

// Collects "key" -> value facts that a forked child reports back.
class ChildReport {
public:
    explicit ChildReport(int fd) : fd_(fd) {}
    void operator()(std::string_view key, long value) const;

private:
    int fd_;
};

struct ChildOutcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // the child's standard output
    std::string err;  // the child's standard error
    std::multimap<std::string, long> facts;

    // The one value reported under key; LONG_MIN when absent or repeated.
    long fact(const std::string &key) const;
};

// Runs body in a forked child with standard output and error captured and
// returns when the child has ended. The child is its own process group
// leader and is killed by SIGALRM after timeout_seconds; it ends with
// status 0 unless body ends it otherwise.
ChildOutcome run_in_child(const std::function<void(const ChildReport &)> &body,
                          unsigned timeout_seconds = 60);

// True when this process may act as user uid (switch to it, give files to
// it): not so inside a user namespace that maps root alone.
bool may_act_as(unsigned uid);

// True when this process runs in a user namespace other than the
// machine's own (as under `unshare --user --map-root-user`), where root
// has no rights on the machine's devices and files.
bool in_user_namespace();

// A program that user uid can run: the program itself when uid can reach
// and execute it, otherwise a copy in a 0755 temporary directory (a build
// inside /root or another 0700 directory is out of other users' reach),
// removed with the object. path() is empty when neither works, and why()
// says why.
class ProgramForUser {
public:
    ProgramForUser(const std::string &program, unsigned uid);
    ~ProgramForUser();
    ProgramForUser(const ProgramForUser &) = delete;
    ProgramForUser &operator=(const ProgramForUser &) = delete;
    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }

private:
    std::string path_;
    std::string why_;
    std::string copy_dir_;
};

// Gives the calling process its own mount namespace whose mounts never
// propagate back. 0 or an errno value.
int enter_private_mount_namespace();

// A temporary directory under /tmp, removed (with whatever is mounted on it
// detached) when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Inside a private mount namespace: mounts a tmpfs on scratch and lays a
// writable overlay over dir, so files can be added to dir without touching
// the machine's own. 0 or an errno value.
int make_writable_overlay(const std::string &dir, const std::string &scratch);

// Inside a private mount namespace: bind-mounts file onto target (both
// existing non-directories). 0 or an errno value.
int bind_file(const std::string &file, const std::string &target);

} // namespace testsupport
