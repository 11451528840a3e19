// Wall-clock time stamps for telemetry objects.
#include <cstring>
#include <gtest/gtest.h>
#include <sys/time.h>

#include "eka_platform.h"

namespace {

TEST(CurTime, FillsSecondsAndMicrosecondsFromTheWallClock)
{
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    eka_timestamp ts{-1, -1};
    eka_get_cur_time(&ts);
    gettimeofday(&after, nullptr);
    EXPECT_GE(ts.ts_sec, before.tv_sec);
    EXPECT_LE(ts.ts_sec, after.tv_sec);
    EXPECT_GE(ts.ts_usec, 0);
    EXPECT_LE(ts.ts_usec, 999999);
}

TEST(CurTime, LeavesTheBytesAfterTheMicrosecondsAlone)
{
    // In a telemetry object the stamp is followed by 4 bytes of padding.
    struct {
        eka_timestamp ts;
        unsigned char after[4];
    } rec;
    std::memset(&rec, 0xA5, sizeof rec);
    eka_get_cur_time(&rec.ts);
    const auto *raw = reinterpret_cast<const unsigned char *>(&rec.ts);
    for (size_t i = 12; i < sizeof rec; ++i)
        EXPECT_EQ(raw[i], 0xA5) << "byte " << i;
}

} // namespace
