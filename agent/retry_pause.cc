// The real retry pause and the seam that holds it.
#include "agent/retry_pause.h"

#include <cerrno>
#include <ctime>

namespace eka {

unsigned sleep_ms(unsigned ms)
{
    timespec want{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    timespec left{};
    if (nanosleep(&want, &left) == 0 || errno != EINTR)
        return 0;
    // Rounded up, so that a pause cut short by less than a millisecond still
    // reads as cut short; never more than asked (the timer's slack may
    // make the kernel's figure a little larger).
    const long long left_ms = static_cast<long long>(left.tv_sec) * 1000 +
                              (left.tv_nsec + 999'999L) / 1'000'000L;
    return left_ms < ms ? static_cast<unsigned>(left_ms) : ms;
}

constinit PauseFn retry_pause = sleep_ms;

} // namespace eka
