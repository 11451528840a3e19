// Where another thread of this process is blocked, as /proc shows it: lets
// a test act exactly while a call waits (send a signal into a pause, answer
// only once a second wait has begun) instead of guessing with sleeps.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

// Why a test that watches blocked calls skips itself under emulation.
inline constexpr const char *kBlockedCallUnderEmulation =
    "under qemu-user, /proc/<tid>/syscall shows the emulator's own calls, numbered for the host";

// The system call number and arguments ("243", "0x3", ...) of the call
// thread tid is blocked in; "running" while it runs.
inline std::vector<std::string> blocked_call(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Polls until pred holds for thread tid's blocked call; false after
// timeout_ms.
inline bool wait_until_blocked(pid_t tid,
                               const std::function<bool(const std::vector<std::string> &)> &pred,
                               int timeout_ms = 5000)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        if (pred(blocked_call(tid)))
            return true;
        std::this_thread::yield();
    }
    return false;
}

} // namespace testsupport
