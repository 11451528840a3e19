// The fake agent itself: it answers a raw handle request on the named queue.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include "support/fake_agent.h"

TEST(FakeAgent, AnswersHandleRequestOnReplyQueue)
{
    testsupport::FakeAgent agent;
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 2096;
    // O_EXCL fails the test if a reply queue was left by an earlier run; the 2096-byte message
    // size matches the reply length checked below.
    mqd_t reply = mq_open("/fake_reply", O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_GE(reply, 0);
    mqd_t q = mq_open("/duv_ovo_d", O_WRONLY);
    ASSERT_GE(q, 0);
    eka_msg m = testsupport::FakeAgent::make(eka::wire::APP_HANDLE_REQUEST);
    std::strcpy(m.reply_queue, "/fake_reply");
    // This is a raw handle request as a client sends it: client id -1 and the name of the queue to
    // answer on.
    m.client_id = -1;
    ASSERT_EQ(mq_send(q, reinterpret_cast<char *>(&m), sizeof m, 0), 0);
    eka_msg r;
    ASSERT_EQ(mq_receive(reply, reinterpret_cast<char *>(&r), sizeof r, nullptr), 2096);
    EXPECT_EQ(r.msg_type, eka::wire::APP_HANDLE_RESPONSE);
    EXPECT_EQ(r.client_id, testsupport::FakeAgent::kSlot0ClientId);
    EXPECT_EQ(r.body.handle.handle_id, testsupport::FakeAgent::kHandleId);
    // The agent records the request it answered, and only that one.
    ASSERT_EQ(agent.received().size(), 1u);
    mq_close(q);
    mq_close(reply);
    mq_unlink("/fake_reply");
}
