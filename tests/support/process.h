// Run a program to completion and capture what it wrote.
#pragma once

#include <string>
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

} // namespace testsupport
