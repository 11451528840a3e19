// An agent that never comes up: the handle request makes 30 attempts with
// a 3-second pause after each and then gives up. The pause is replaced so
// that the time asked for is checked without spending it; one real-time
// run (HandleRetryRealTime, labelled slow) checks the clock as well.
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <numeric>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "agent/retry_pause.h"
#include "eka_agent.h"
#include "support/retry_pause.h"
#include "support/stdout_watch.h"

namespace {

using testsupport::ScopedRetryPause;
using testsupport::StdoutWatch;

std::string retry_line(int remaining)
{
    return "eka_gethandle :: client failed to get eka_handle. Retrying in 3 sec. "
           "Remaining retry time " +
           std::to_string(remaining) + " sec\n";
}

// What a client prints while no agent queue exists: 30 attempts, each
// with the queue layer's failure and the retry line, values 87 ... 0.
std::string absent_agent_text()
{
    std::string expected;
    for (int remaining = 87; remaining >= 0; remaining -= 3)
        expected += "Error: failed to create message queue. No such file or directory \n" +
                    retry_line(remaining);
    return expected;
}

TEST(HandleRetry, AbsentAgentCostsThirtyAttemptsAndNinetySeconds)
{
    StdoutWatch out;
    std::vector<unsigned> asked;
    std::vector<bool> line_came_first;
    agent_handle *handle = nullptr;
    {
        ScopedRetryPause pause([&](unsigned ms) {
            // Each pause follows the retry line of its own attempt.
            const int remaining = 87 - 3 * static_cast<int>(asked.size());
            line_came_first.push_back(out.wait_for(retry_line(remaining), 5000));
            asked.push_back(ms);
            return 0u;
        });
        handle = eka_gethandle();
    }
    EXPECT_EQ(handle, nullptr);
    // The last pause is not followed by another attempt or line.
    EXPECT_EQ(out.stop(), absent_agent_text());
    EXPECT_EQ(asked, std::vector<unsigned>(30, 3000));
    EXPECT_EQ(std::accumulate(asked.begin(), asked.end(), 0u), 90'000u);
    EXPECT_EQ(line_came_first, std::vector<bool>(30, true));
}

// A pause that a signal cut short goes on for the rest of its time, so
// the agent still gets its full 90 seconds.
TEST(HandleRetry, PauseCutShortGoesOnForTheRest)
{
    StdoutWatch out;
    std::vector<unsigned> asked;
    agent_handle *handle = nullptr;
    {
        ScopedRetryPause pause([&](unsigned ms) {
            asked.push_back(ms);
            return asked.size() == 1 ? 1200u : 0u;
        });
        handle = eka_gethandle();
    }
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(out.stop(), absent_agent_text());
    ASSERT_EQ(asked.size(), 31u);
    EXPECT_EQ(asked[0], 3000u);
    EXPECT_EQ(asked[1], 1200u);
    EXPECT_EQ(asked[2], 3000u);
}

// The real pause sleeps the time asked for, and a signal ends it early
// with the time left.
TEST(HandleRetry, RealPauseSleepsAndASignalEndsItEarly)
{
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    EXPECT_EQ(eka::sleep_ms(30), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> woke{false};
    // Repeated, as the first signal may come before the pause has begun.
    std::thread interrupter([&] {
        while (!woke) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    start = Clock::now();
    const unsigned left = eka::sleep_ms(20'000);
    woke = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 20'000u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// The same client against the real clock: 30 attempts in 90 seconds.
TEST(HandleRetryRealTime, AbsentAgentWaitsNinetySeconds)
{
    StdoutWatch out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eka_gethandle(), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.stop(), absent_agent_text());
    EXPECT_GE(waited, std::chrono::seconds(90));
    EXPECT_LT(waited, std::chrono::seconds(100));
}

} // namespace
