// Captures what the process writes to standard output (fd 1) while it
// lives, readable as it arrives: a test can wait for a line that another
// thread prints and then act on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace testsupport {

class StdoutWatch {
public:
    StdoutWatch()
    {
        std::fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        saved_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { drain(fd); });
    }
    ~StdoutWatch() { stop(); }
    StdoutWatch(const StdoutWatch &) = delete;
    StdoutWatch &operator=(const StdoutWatch &) = delete;

    // Restores standard output and gives everything captured.
    std::string stop()
    {
        if (saved_ != -1) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO); // drops the last write end: the reader sees EOF
            close(saved_);
            saved_ = -1;
            reader_.join();
        }
        return text();
    }

    std::string text() const
    {
        std::lock_guard lock(mu_);
        return text_;
    }

    // Waits until the captured text contains needle; false on time-out.
    bool wait_for(std::string_view needle, int timeout_ms = 10000) const
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return text_.find(needle) != std::string::npos; });
    }

private:
    void drain(int fd)
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            {
                std::lock_guard lock(mu_);
                text_.append(buf, static_cast<size_t>(n));
            }
            cv_.notify_all();
        }
        close(fd);
    }

    int saved_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string text_;
};

} // namespace testsupport
