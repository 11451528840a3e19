// The command layer's connection: debug flag, shell command lines, the
// clock, the stored handle and the agent status query.
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <string>
#include <vector>

#include "agent/wire.h"
#include "support/fake_agent.h"
#include "support/stdout_watch.h"
#include "voza.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;
using testsupport::StdoutWatch;

// Expecting 0 first assumes no earlier test in this process set the flag; setting 0 again at the
// end keeps that true for tests that run later.
TEST(Connection, DebugFlagStartsClearAndKeepsWhatIsSet)
{
    EXPECT_EQ(voza_get_debug(), 0);
    voza_set_debug(1);
    EXPECT_EQ(voza_get_debug(), 1);
    voza_set_debug(0);
    EXPECT_EQ(voza_get_debug(), 0);
}

TEST(Connection, SystemCallSucceedsOnlyOnStatusZero)
{
    // Only exit status 0 succeeds. "kill -9 $$" makes the shell kill itself, so a run ended by a
    // signal must fail too. A null command line gets its own message.
    const struct {
        const char *cmdline;
        int result;
        std::string err;
    } cases[] = {
        {"exit 0", 0, ""},
        {"exit 1", EKA_ERR_FAILED, "ERROR: System run \"exit 1\" failed!\n"},
        {"kill -9 $$", EKA_ERR_FAILED, "ERROR: System run \"kill -9 $$\" failed!\n"},
        {nullptr, EKA_ERR_FAILED, "ERROR: voza_system_call: Empty command line!\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(voza_system_call(c.cmdline), c.result) << c.cmdline;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

TEST(Connection, CurrentTimeIgnoresAStaleErrno)
{
    // The -1 fields make an untouched output fail the range checks, and the stale EINVAL must not
    // turn a good clock read into a failure.
    eka_timeval now{-1, -1};
    errno = EINVAL;
    const auto seconds_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Two wall-clock reads bracket the result: with before at 1000 and the call at 1000.5 s, sec
    // must be 1000 and usec 500000.
    const int64_t before = seconds_now();
    EXPECT_EQ(voza_get_current_time(&now), 0);
    EXPECT_GE(now.sec, before);
    EXPECT_LE(now.sec, seconds_now());
    EXPECT_GE(now.usec, 0);
    EXPECT_LT(now.usec, 1000000);
}

TEST(Connection, WithoutAHandleExitIsQuietAndStatusRefuses)
{
    StdoutWatch out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(voza_get_handle(), nullptr);
    // With no handle stored, voza_exit succeeds and prints nothing, while the status query refuses
    // with one line on standard error.
    EXPECT_EQ(voza_exit(), 0);
    EXPECT_EQ(voza_utils_status(), EKA_ERR_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: voza_utils_status: No agent handle!\n");
    EXPECT_EQ(out.stop(), "");
}

// A fake agent and the layer connected to it; disconnected at the end.
class ConnectedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // agent_ is built with the fixture before SetUp runs, so the fake agent already listens
        // when voza_init asks it for a handle.
        ASSERT_EQ(voza_init(), 0);
        ASSERT_NE(voza_get_handle(), nullptr);
    }
    void TearDown() override { voza_exit(); }

    // Answer every status request with this reply.
    void answer_status(const eka_msg &reply)
    {
        // The reply is copied into the responder, which runs after this method has returned;
        // requests of other types get no answer.
        agent_.set_responder([reply](const eka_msg &req, FakeAgent &agent) {
            if (req.msg_type == APP_STATUS_REQUEST)
                agent.reply_slot0(reply);
        });
    }

    // Runs the status query, capturing both streams.
    int status(std::string &out, std::string &err)
    {
        // Both streams are captured around the query alone, so each expected string holds only
        // what the query printed.
        StdoutWatch watch;
        testing::internal::CaptureStderr();
        const int rc = voza_utils_status();
        err = testing::internal::GetCapturedStderr();
        out = watch.stop();
        return rc;
    }

    FakeAgent agent_;
};

TEST_F(ConnectedTest, StatusPrintsTheAgentTextAndPassesItsResult)
{
    std::string out, err;
    // Without answer_status the fake agent's default reply is used: its text printed between two
    // line ends, and its result 0.
    EXPECT_EQ(status(out, err), 0);
    EXPECT_EQ(out, "\nagent ok\n");
    EXPECT_EQ(err, "");
    // The request must come from the slot 0 client, with a body identical byte for byte to a
    // freshly made empty request.
    const eka_msg request = agent_.received().back();
    EXPECT_EQ(request.msg_type, APP_STATUS_REQUEST);
    EXPECT_EQ(request.client_id, FakeAgent::kSlot0ClientId);
    const eka_msg zero = FakeAgent::make(APP_STATUS_REQUEST);
    EXPECT_EQ(std::memcmp(request.body.raw, zero.body.raw, sizeof zero.body.raw), 0);

    // A failing result still shows the text.
    eka_msg reply = FakeAgent::make(APP_STATUS_RESPONSE);
    // The agent's failing result is passed back, but its text still prints and standard error
    // stays empty.
    reply.result = EKA_ERR_FAILED;
    std::strcpy(reply.body.status_text, "degraded");
    answer_status(reply);
    EXPECT_EQ(status(out, err), EKA_ERR_FAILED);
    EXPECT_EQ(out, "\ndegraded\n");
    EXPECT_EQ(err, "");
}

TEST_F(ConnectedTest, StatusTextWithoutTerminatorStopsAtTheMessageEnd)
{
    eka_msg reply = FakeAgent::make(APP_STATUS_RESPONSE);
    reply.result = 5;
    // With no terminator in the field, the expected 2048 letters show that the print stops at the
    // field's end.
    std::memset(reply.body.status_text, 'A', sizeof reply.body.status_text);
    answer_status(reply);
    std::string out, err;
    EXPECT_EQ(status(out, err), 5);
    EXPECT_EQ(out, "\n" + std::string(2048, 'A') + "\n");
}

TEST_F(ConnectedTest, StatusRejectsAReplyOfAnotherType)
{
    // A reply of the wrong type is refused before its text is printed.
    eka_msg reply = FakeAgent::make(APP_INFO_RESPONSE);
    std::strcpy(reply.body.status_text, "not a status");
    answer_status(reply);
    std::string out, err;
    EXPECT_EQ(status(out, err), EKA_ERR_FAILED);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "ERROR: voza_utils_status: Unknown message received\n");
}

TEST_F(ConnectedTest, StatusReportsAFailedSendOrReceive)
{
    agent_handle *handle = voza_get_handle();
    std::string out, err;

    const int64_t agent_queue = handle->agent_queue;
    // The value 9999 makes the send fail with Bad file descriptor; the real value goes back before
    // TearDown's voza_exit needs it.
    handle->agent_queue = 9999;
    EXPECT_EQ(status(out, err), EKA_ERR_FAILED);
    handle->agent_queue = agent_queue;
    EXPECT_EQ(out, "Error: failed to send message to Q 9999 . errno Bad file descriptor \n");
    EXPECT_EQ(err, "ERROR: voza_utils_status: Failed to post msg!\n");

    // The request goes out but the reply queue is unusable; the agent keeps
    // quiet so that no answer is left behind in slot 0.
    agent_.set_responder([](const eka_msg &, FakeAgent &) {});
    const int64_t reply_queue = handle->slots[EKA_SLOT_REPLY].queue;
    // Here the send succeeds, and the receive from the reply slot's queue fails.
    handle->slots[EKA_SLOT_REPLY].queue = 9999;
    EXPECT_EQ(status(out, err), EKA_ERR_FAILED);
    handle->slots[EKA_SLOT_REPLY].queue = reply_queue;
    EXPECT_EQ(out, "Error: failed to receive message. Bad file descriptor \n");
    EXPECT_EQ(err, "ERROR: voza_utils_status: Failed to get status msg after posting an event\n");
}

TEST_F(ConnectedTest, ExitReleasesTheHandleOnce)
{
    // The handle request from SetUp is the first message recorded; waiting for it keeps the later
    // indexes fixed.
    ASSERT_TRUE(agent_.wait_for(1));
    EXPECT_EQ(voza_exit(), 0);
    EXPECT_EQ(voza_get_handle(), nullptr);
    ASSERT_TRUE(agent_.wait_for(2));
    EXPECT_EQ(agent_.received()[1].msg_type, APP_REPLY_QUEUE_DELETE_REQUEST);
    // Nothing left to release: no second notice. A marker sent after it
    // shows what reached the agent in between.
    EXPECT_EQ(voza_exit(), 0);
    // Equal-priority messages leave a POSIX queue in the order they were sent, so finding the
    // marker at index 2 proves that the second voza_exit sent nothing.
    const mqd_t agent_queue = mq_open(kAgentQueueName, O_WRONLY);
    ASSERT_NE(agent_queue, -1);
    const eka_msg marker = FakeAgent::make(26);
    ASSERT_EQ(mq_send(agent_queue, reinterpret_cast<const char *>(&marker), sizeof marker, 0), 0);
    mq_close(agent_queue);
    ASSERT_TRUE(agent_.wait_for(3));
    EXPECT_EQ(agent_.received()[2].msg_type, 26);
}

TEST(Connection, InitWithoutAHandleFailsAndStoresNothing)
{
    // The agent answers the handle request with a reply of another type.
    FakeAgent agent([](const eka_msg &, FakeAgent &a) {
        a.reply_slot0(FakeAgent::make(APP_STATUS_RESPONSE));
    });
    StdoutWatch out;
    testing::internal::CaptureStderr();
    // A status response to the handle request makes voza_init fail, print the lower layer's line
    // and store no handle.
    EXPECT_EQ(voza_init(), EKA_ERR_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Get Agent Handle failed!\n");
    EXPECT_EQ(out.stop(), "eka_gethandle :: Invalid message received by client");
    EXPECT_EQ(voza_get_handle(), nullptr);
    EXPECT_EQ(voza_exit(), 0);
}

} // namespace
