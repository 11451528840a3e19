// Run a program to completion and capture what it wrote.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int status = -1;      // exit status (low 8 bits), or 128 + signal
    bool timed_out = false;
    std::string out;      // standard output
    std::string err;      // standard error
};

struct ProcessOptions {
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the environment
    std::vector<std::string> unset; // names removed from the environment
    std::string cwd;               // working directory, empty: unchanged
    std::string input;             // written to standard input, then closed
    int timeout_seconds = 120;     // the child is killed after this
};

// argv[0] is a path or a name looked up in PATH.
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &opts = {});

// Path of a built program from the environment (RUDIDU_BIN, AGENTSIM_BIN).
std::string program_path(const char *env_name);

// A cross build's tests run under qemu-user without binfmt, so a target
// program that a test starts must be started through the emulator too:
// the words of RUDIDU_EMULATOR (as "qemu-arm-static -L /usr/arm-linux-gnueabihf")
// go before the first element of argv that is an executable of the test's
// own architecture, so that wrappers (timeout, setpriv) and programs of
// the host still start directly. Without RUDIDU_EMULATOR, argv unchanged.
// run_process() applies it.
std::vector<std::string> emulated(std::vector<std::string> argv);

// Whether the tests run under emulation.
bool under_emulation();

// How start_quiet() starts a program.
struct QuietStart {
    bool own_group = false;  // in a process group of its own
    bool ignore_hup = false; // with SIGHUP ignored, as under nohup
    uid_t user = 0;          // as this user and group (0: as the test)
};

// Starts argv (through the emulator where needed, found in PATH) with no
// terminal I/O and the stop signals at their defaults, and returns at once
// with its id; the caller waits for it. A child that cannot become the
// user ends with 126, one that cannot exec with 127.
pid_t start_quiet(std::vector<std::string> argv, const QuietStart &how = {});

// Why a test that makes itself a child subreaper skips itself under emulation.
inline constexpr const char *kNoSubreaperUnderEmulation =
    "qemu-user 7.2 does not implement prctl(PR_SET_CHILD_SUBREAPER)";

} // namespace testsupport
