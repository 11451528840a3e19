// Replaces the agent layer's retry pause for the life of the object, so a
// test can see every pause asked for (and act in it) without waiting.
#pragma once

#include <functional>
#include <utility>

#include "agent/retry_pause.h"

namespace testsupport {

class ScopedRetryPause {
public:
    // fn gets the milliseconds asked for and gives those left unslept.
    using Fn = std::function<unsigned(unsigned ms)>;

    explicit ScopedRetryPause(Fn fn) : saved_(eka::retry_pause)
    {
        current() = std::move(fn);
        eka::retry_pause = [](unsigned ms) { return current()(ms); };
    }
    ~ScopedRetryPause()
    {
        eka::retry_pause = saved_;
        current() = nullptr;
    }
    ScopedRetryPause(const ScopedRetryPause &) = delete;
    ScopedRetryPause &operator=(const ScopedRetryPause &) = delete;

private:
    static Fn &current()
    {
        static Fn fn;
        return fn;
    }

    eka::PauseFn saved_;
};

} // namespace testsupport
