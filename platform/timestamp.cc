// The one source of wall-clock time stamps for telemetry objects.
#include <sys/time.h>

#include "eka_platform.h"

extern "C" {

void eka_get_cur_time(eka_timestamp *ts)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    ts->ts_sec = static_cast<int64_t>(now.tv_sec);
    ts->ts_usec = static_cast<int32_t>(now.tv_usec);
}

} // extern "C"
