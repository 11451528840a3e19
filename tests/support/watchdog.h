// A bounded wait for a call that should return by itself: the release runs
// once unless cancelled within the grace time, so that a call which does
// not honour its own limit still returns (and the test then fails) instead
// of hanging the suite.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

class Watchdog {
public:
    Watchdog(std::chrono::milliseconds grace, std::function<void()> release)
        : thread_([this, grace, release] {
              std::unique_lock lock(mu_);
              if (!cv_.wait_for(lock, grace, [this] { return cancelled_; })) {
                  fired_ = true;
                  release();
              }
          })
    {
    }
    ~Watchdog() { cancel(); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // True when the watchdog had to step in.
    bool cancel()
    {
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return fired_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

} // namespace testsupport
