// The absolute deadline of a relative time-out, as the timed queue calls
// want it. Internal to the layers: not exported.
#pragma once

#include <cstdint>
#include <ctime>

#include "eka_common.h"

namespace eka {

// now + timeout on the CLOCK_REALTIME scale, with whole seconds of the
// microseconds carried so that tv_nsec stays below 1,000,000,000. A
// deadline before the clock's epoch is {0, 0} (already passed); one past
// the largest time is the largest time.
timespec deadline_after(const timespec &now, const eka_timeval &timeout);

// Nanoseconds on CLOCK_MONOTONIC, which a step of the wall clock leaves alone.
int64_t monotonic_ns();

// now + timeout in nanoseconds, saturating: a deadline beyond the 64-bit
// range is INT64_MAX (never reached), one before it INT64_MIN.
int64_t monotonic_deadline(int64_t now, const eka_timeval &timeout);

} // namespace eka
