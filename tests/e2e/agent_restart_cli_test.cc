// The waits of the command line that have no end of their own - action
// subscribe, dataitem subscribe without -T, a pending file subscribe, and
// the status of utils show from an agent that does not answer - end non-zero once the agent is replaced under them, with the
// agent-gone line and nothing left behind.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agentsim.h"
#include "support/isolation.h"
#include "support/process.h"

namespace {

using testsupport::AgentSim;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::run_rudidu;

struct Case {
    const char *label;
    std::vector<std::string> args;
    const char *request;      // the journal shows the wait has begun
    const char *pending_file; // made pending first, when set
    const char *mute;         // a request the agent leaves unanswered, when set
    const char *gone_line;
};

TEST(AgentRestartCli, WaitsWithoutEndStopWhenTheAgentIsReplaced)
{
    const Case cases[] = {
        {"action", {"action", "subscribe", "-n", "app"}, "APP_ACTION_REGISTRATION_REQUEST", nullptr,
         nullptr, "eka_action_wait: agent went away\n"},
        {"dataitem", {"dataitem", "subscribe", "-n", "temp"}, "APP_TM_SUBSCRIBE_REQUEST", nullptr,
         nullptr, "eka_tm_subscribe: agent went away\n"},
        {"file", {"file", "subscribe", "-n", "fw.bin", "-D", "-p", "/var/eka"}, "APP_FILE_SUBSCRIBE_REQUEST", "fw.bin",
         nullptr, "eka_file_download: agent went away\n"},
        {"status", {"utils", "show"}, "APP_STATUS_REQUEST", nullptr, "APP_STATUS_REQUEST",
         "voza_utils_status: agent went away\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<AgentSim> sim(std::in_place);
        ASSERT_TRUE(sim->ok()) << sim->start_error();
        if (c.pending_file != nullptr) {
            ASSERT_EQ(sim->ctl({"pending-file", c.pending_file}).status, 0);
        }
        if (c.mute != nullptr) {
            ASSERT_EQ(sim->ctl({"mute", c.mute}).status, 0);
        }
        ProcessOptions opts;
        opts.unset = {"RURU_RODEZ"};
        opts.timeout_seconds = 60;
        auto run = std::async(std::launch::async, [&] { return run_rudidu(c.args, opts); });
        ASSERT_TRUE(sim->wait_journal(c.request));

        // Replaced: the old agent goes (its queue with it), a new one comes.
        ASSERT_TRUE(sim->stop());
        sim.emplace();
        ASSERT_TRUE(sim->ok()) << sim->start_error();
        const auto replaced = std::chrono::steady_clock::now();
        ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the wait did not end";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - replaced);
        ::testing::Test::RecordProperty(std::string(c.label) + "_ms", static_cast<int>(took.count()));
        const ProcessResult r = run.get();
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.gone_line), std::string::npos) << r.out;
        EXPECT_EQ(testsupport::client_leftovers(), std::vector<std::string>{});
        // Nothing reached the new agent from the old handle.
        EXPECT_EQ(sim->journal(), std::vector<std::string>{});
    }
}

} // namespace
