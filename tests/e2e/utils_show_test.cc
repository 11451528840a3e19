// `rudidu utils show` end to end against the agent simulator.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/agentsim.h"
#include "support/journal_json.h"

using testsupport::AgentSim;
using testsupport::is_type;
using testsupport::json_field;
using testsupport::ProcessResult;
using testsupport::run_rudidu;

namespace {

// The message queues of the test's IPC namespace, seen through a private
// mqueue mount (the mount namespace is the test's own).
std::vector<std::string> client_queues()
{
    static const char *kDir = "/var/eka/mqueue";
    static bool mounted = mkdir(kDir, 0755) == 0 && mount("mqueue", kDir, "mqueue", 0, nullptr) == 0;
    std::vector<std::string> names;
    if (!mounted) {
        ADD_FAILURE() << "cannot mount the message-queue file system";
        return names;
    }
    if (DIR *d = opendir(kDir)) {
        while (dirent *e = readdir(d))
            if (std::string_view(e->d_name).starts_with("voza_"))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The journal of one `utils show`: handle, status, delete notice of slot 0.
void expect_one_status_exchange(const AgentSim &sim)
{
    auto lines = sim.wait_journal_count([](const std::string &) { return true; }, 3);
    ASSERT_TRUE(lines) << "journal: " << ::testing::PrintToString(sim.journal());
    const auto &j = *lines;
    ASSERT_EQ(j.size(), 3u);
    EXPECT_TRUE(is_type(j[0], "APP_HANDLE_REQUEST")) << j[0];
    EXPECT_EQ(json_field(j[0], "client_id"), "-1");
    EXPECT_TRUE(is_type(j[1], "APP_STATUS_REQUEST")) << j[1];
    EXPECT_TRUE(is_type(j[2], "APP_REPLY_QUEUE_DELETE_REQUEST")) << j[2];
    // Both carry the id that the handle reply gave the reply queue.
    EXPECT_EQ(json_field(j[1], "client_id"), "1");
    EXPECT_EQ(json_field(j[2], "client_id"), "1");
    EXPECT_EQ(json_field(j[2], "reserved"), "0");
    auto queue = json_field(j[0], "reply_queue");
    ASSERT_TRUE(queue);
    EXPECT_TRUE(queue->starts_with("/voza_s_")) << *queue;
    EXPECT_TRUE(queue->ends_with("_0")) << *queue;
    EXPECT_EQ(client_queues(), std::vector<std::string>{}) << "client queue left behind";
    EXPECT_EQ(sim.ctl({"clients"}).out, "");
}

TEST(UtilsShow, PrintsTheStatusTextAndDeletesItsQueue)
{
    // Words after `show` are ignored.
    for (auto args : {std::vector<std::string>{"utils", "show"}, std::vector<std::string>{"utils", "show", "-x"}}) {
        AgentSim sim({"--status-text", "agent: up\ncloud: \"connected\"\t100%"});
        ASSERT_TRUE(sim.ok()) << sim.start_error();
        ProcessResult r = run_rudidu(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\nagent: up\ncloud: \"connected\"\t100%\n");
        EXPECT_EQ(r.err, "");
        expect_one_status_exchange(sim);
    }
}

TEST(UtilsShow, ExitStatusIsTheAgentsResult)
{
    struct Case {
        int32_t result;
        int status; // low 8 bits as the shell sees them
    };
    // A failure whose low 8 bits are zero exits 1, never 0.
    const Case cases[] = {{0, 0}, {-1000, 24}, {-1016, 8}, {3, 3}, {256, 1}, {-256, 1}, {-1, 255}};
    for (const auto &c : cases) {
        AgentSim sim({"--status-text", "degraded", "--status-result", std::to_string(c.result)});
        ASSERT_TRUE(sim.ok()) << sim.start_error();
        ProcessResult r = run_rudidu({"utils", "show"});
        EXPECT_EQ(r.status, c.status) << "result " << c.result;
        // The text is printed whatever the result.
        EXPECT_EQ(r.out, "\ndegraded\n") << "result " << c.result;
        expect_one_status_exchange(sim);
    }
}

TEST(UtilsShow, UnexpectedReplyType)
{
    AgentSim sim;
    ASSERT_TRUE(sim.ok()) << sim.start_error();
    ASSERT_EQ(sim.ctl({"reply-type", "APP_STATUS_REQUEST", "APP_INFO_RESPONSE"}).status, 0);
    ProcessResult r = run_rudidu({"utils", "show"});
    EXPECT_EQ(r.status, 24);
    EXPECT_EQ(r.err, "ERROR: voza_utils_status: Unknown message received\n");
    EXPECT_EQ(r.out, "");
    expect_one_status_exchange(sim);
}

TEST(UtilsShow, UnterminatedStatusTextIsPrintedBounded)
{
    AgentSim sim({"--status-unterminated"});
    ASSERT_TRUE(sim.ok()) << sim.start_error();
    ProcessResult r = run_rudidu({"utils", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n" + std::string(2048, 'x') + "\n");
    expect_one_status_exchange(sim);
}

} // namespace
