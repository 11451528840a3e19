// Whole seconds from the command line as the library's time-out.
#pragma once

#include "eka_common.h"

namespace voza {

// A non-zero value becomes {seconds, 0}; 0 passes no time-out at all.
class SecondsTimeout {
public:
    explicit SecondsTimeout(int seconds) : value_{seconds, 0}, set_(seconds != 0) {}
    const eka_timeval *get() const { return set_ ? &value_ : nullptr; }

private:
    eka_timeval value_;
    bool set_;
};

} // namespace voza
