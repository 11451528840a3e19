// An agent that never comes up: the handle request waits about 90 seconds
// in 30 attempts and then gives up. Kept apart because it really waits.
#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "eka_agent.h"
#include "support/stdout_watch.h"

namespace {

TEST(HandleRetry, AbsentAgentCostsThirtyAttemptsAndNinetySeconds)
{
    std::string expected;
    for (int remaining = 87; remaining >= 0; remaining -= 3)
        expected += "Error: failed to create message queue. No such file or directory \n"
                    "eka_gethandle :: client failed to get eka_handle. Retrying in 3 sec. "
                    "Remaining retry time " +
                    std::to_string(remaining) + " sec\n";

    testsupport::StdoutWatch out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eka_gethandle(), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The last pause is not followed by another attempt or line.
    EXPECT_EQ(out.stop(), expected);
    EXPECT_GE(waited, std::chrono::seconds(90));
    EXPECT_LT(waited, std::chrono::seconds(100));
}

} // namespace
