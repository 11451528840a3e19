// Deadlines of relative time-outs, on the wall clock for the timed queue
// calls and on the monotonic clock for waits that the library slices.
// Portable 64-bit arithmetic only: every sum saturates at the nearest limit.
#include "platform/deadline.h"

#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// a + b + c, or the nearest 64-bit limit when the true sum lies beyond it.
// A pair of opposite signs is added first, which cannot overflow, so only
// the last sum can, and it saturates; when all three have one sign, a
// saturated sum stays where it belongs.
int64_t sum_saturated(int64_t a, int64_t b, int64_t c)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const auto add = [](int64_t x, int64_t y) -> int64_t {
        if (y > 0 && x > kMax - y)
            return kMax;
        if (y < 0 && x < kMin - y)
            return kMin;
        return x + y;
    };
    if ((a < 0) != (b < 0))
        return add(a + b, c);
    if ((a < 0) != (c < 0))
        return add(a + c, b);
    if ((b < 0) != (c < 0))
        return add(b + c, a);
    return add(add(a, b), c); // one sign: saturation is final
}

// a * b for b > 0, or the nearest 64-bit limit when the product lies beyond it.
int64_t product_saturated(int64_t a, int64_t b)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (a > kMax / b)
        return kMax;
    if (a < kMin / b)
        return kMin;
    return a * b;
}

} // namespace

namespace eka {

timespec deadline_after(const timespec &now, const eka_timeval &timeout)
{
    constexpr int64_t kMicrosPerSecond = 1'000'000;
    // Split the microseconds into whole seconds and a rest in [0, 1 s), so
    // that negative microseconds still give a valid nanosecond field.
    int64_t micros_sec = timeout.usec / kMicrosPerSecond;
    int64_t micros_rest = timeout.usec % kMicrosPerSecond;
    if (micros_rest < 0) {
        micros_rest += kMicrosPerSecond;
        --micros_sec;
    }
    const int64_t nanos = static_cast<int64_t>(now.tv_nsec) + micros_rest * 1000; // < 2 s
    // |micros_sec| < 2^44, so adding the carry cannot overflow.
    const int64_t sec = sum_saturated(static_cast<int64_t>(now.tv_sec), timeout.sec,
                                      micros_sec + nanos / kNanosPerSecond);
    timespec deadline{};
    if (sec < 0)
        return deadline;
    // time_t is 32-bit on some 32-bit systems. A sum that saturated equals
    // the largest value, so the largest second itself counts as beyond.
    if (sec >= static_cast<int64_t>(std::numeric_limits<time_t>::max())) {
        deadline.tv_sec = std::numeric_limits<time_t>::max();
        deadline.tv_nsec = kNanosPerSecond - 1;
        return deadline;
    }
    deadline.tv_sec = static_cast<time_t>(sec);
    deadline.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    return deadline;
}


int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

int64_t monotonic_deadline(int64_t now, const eka_timeval &timeout)
{
    return sum_saturated(now, product_saturated(timeout.sec, kNanosPerSecond),
                         product_saturated(timeout.usec, 1000));
}

} // namespace eka
