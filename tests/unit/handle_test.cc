// The agent handle against the in-process fake agent: the handle exchange,
// the cached handle, extra client queues, release, info and factory
// restore, and an agent that comes up while the client is waiting for it.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mqueue.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent/wire.h"
#include "eka_agent.h"
#include "support/blocked_call.h"
#include "support/process.h"
#include "support/fake_agent.h"
#include "support/retry_pause.h"
#include "support/stdout_watch.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;
using testsupport::ScopedRetryPause;
using testsupport::StdoutWatch;

// Builds a queue name with eka_get_q_name in a stack buffer; the std::string copies the text
// before buf goes out of scope.
std::string q_name(uint32_t slot, int32_t number)
{
    char buf[kQueueNameBuf];
    return eka_get_q_name(buf, sizeof buf, slot, number);
}

bool queue_exists(const std::string &name)
{
    // Any failure other than ENOENT is reported as a test failure, so a refused open is not
    // mistaken for a missing queue, though it still returns false.
    const mqd_t q = mq_open(name.c_str(), O_RDONLY);
    if (q == -1) {
        EXPECT_EQ(errno, ENOENT) << name;
        return false;
    }
    mq_close(q);
    return true;
}

// A queue created by the test itself, as a stale leftover would be (or, with
// a smaller message size, one that refuses every protocol message).
struct StaleQueue {
    // O_EXCL makes the open fail when the name already exists, leaving mqd at -1, so tests that
    // depend on the queue check mqd first. A msgsize below kMsgSize makes each protocol send fail
    // with "Message too long".
    explicit StaleQueue(std::string n, long msgsize = kMsgSize) : name(std::move(n))
    {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = msgsize;
        mqd = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    }
    // Unlinks the name whether or not the library already removed it, so no queue of the test
    // outlives it.
    ~StaleQueue()
    {
        mq_close(mqd);
        mq_unlink(name.c_str());
    }
    std::string name;
    mqd_t mqd;
};

// Keeps only the message types, in arrival order, so a whole exchange compares against one vector.
std::vector<int32_t> types(const std::vector<eka_msg> &msgs)
{
    std::vector<int32_t> out;
    for (const eka_msg &m : msgs)
        out.push_back(m.msg_type);
    return out;
}

// A fake agent and the handle obtained from it; whatever handle a test
// leaves open is released, so the next test starts without one.
class HandleTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Tests that delete the handle themselves set handle_ to nullptr so it is not released a
        // second time here.
        if (handle_ != nullptr)
            eka_delete_handle(handle_);
    }

    void open_handle()
    {
        // Stores the handle in handle_ so that TearDown releases it.
        handle_ = eka_gethandle();
        ASSERT_NE(handle_, nullptr);
    }

    // Every message the agent received once a later round trip (info) has
    // been answered, so nothing sent before it can still be in flight.
    std::vector<int32_t> received_after_round_trip()
    {
        // eka_getinfo waits for its reply, so the returned list ends with APP_INFO_REQUEST.
        agent_info info;
        EXPECT_EQ(eka_getinfo(handle_, &info), 0);
        return types(agent_.received());
    }

    // Declared before handle_ and built before each test body, so the agent already listens when
    // the handle is requested. TearDown runs before the agent is destroyed, so the handle's delete
    // notices still reach it.
    FakeAgent agent_;
    agent_handle *handle_ = nullptr;
};

TEST_F(HandleTest, ExchangeFillsTheHandleAndIsCached)
{
    open_handle();
    const std::string reply_name = q_name(0, 0);
    ASSERT_TRUE(agent_.wait_for(1));
    const eka_msg request = agent_.received()[0];
    EXPECT_EQ(request.msg_type, APP_HANDLE_REQUEST);
    // The first request carries client id -1 and names slot 0's reply queue, numbered 0.
    EXPECT_EQ(request.client_id, -1);
    EXPECT_EQ(std::string(request.reply_queue), reply_name);
    // Every byte after the name up to the end of the reply_queue field must be zero, so no
    // leftover bytes go out in the request.
    for (size_t i = reply_name.size(); i < sizeof request.reply_queue; ++i)
        EXPECT_EQ(request.reply_queue[i], '\0') << i;

    EXPECT_EQ(handle_->tag, EKA_AGENT_HANDLE_TAG);
    EXPECT_GE(handle_->agent_queue, 0);
    const queue_slot &slot0 = handle_->slots[EKA_SLOT_REPLY];
    EXPECT_GE(slot0.queue, 0);
    EXPECT_EQ(slot0.client_id, FakeAgent::kSlot0ClientId);
    EXPECT_EQ(std::string(slot0.name), reply_name);
    // Only the reply slot is set up by the exchange; every other slot keeps -1, -1 and an empty
    // name.
    for (int i = 1; i < EKA_SLOT_COUNT; ++i) {
        EXPECT_EQ(handle_->slots[i].queue, -1);
        EXPECT_EQ(handle_->slots[i].client_id, -1);
        EXPECT_EQ(handle_->slots[i].name[0], '\0');
    }
    EXPECT_EQ(handle_->handle_id, FakeAgent::kHandleId);
    EXPECT_EQ(handle_->handle_extra, FakeAgent::kHandleExtra);
    // The fake agent sends 1000 to 1003 in agent_data, and they are copied unchanged.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(handle_->agent_data[i], 1000 + i);

    // The second call hands out the same record and talks to nobody.
    EXPECT_EQ(eka_gethandle(), handle_);
    // The cached second call adds no message, so the list holds just the first handle request and
    // the info request.
    EXPECT_EQ(received_after_round_trip(),
              (std::vector<int32_t>{APP_HANDLE_REQUEST, APP_INFO_REQUEST}));
}

TEST_F(HandleTest, TagIsTakenAsTheAgentSentIt)
{
    // Answers only handle requests, with a tag unlike EKA_AGENT_HANDLE_TAG, to show that the tag
    // is copied as-is and not checked.
    agent_.set_responder([](const eka_msg &req, FakeAgent &agent) {
        eka_msg r = FakeAgent::make(APP_HANDLE_RESPONSE);
        r.body.handle.tag = 0x11223344;
        if (req.msg_type == APP_HANDLE_REQUEST)
            agent.reply_slot0(r);
    });
    open_handle();
    EXPECT_EQ(handle_->tag, 0x11223344u);
}

TEST_F(HandleTest, DeleteNotifiesClosesAndUnlinksAndAFreshHandleFollows)
{
    open_handle();
    const std::string reply_name = q_name(0, 0);
    ASSERT_TRUE(queue_exists(reply_name));
    StdoutWatch out;
    EXPECT_EQ(eka_delete_handle(handle_), 0);
    // Already released, so TearDown must not delete it again.
    handle_ = nullptr;
    EXPECT_EQ(out.stop(), "");
    // The handle request is message 0, so the delete notice is message 1.
    ASSERT_TRUE(agent_.wait_for(2));
    const eka_msg notice = agent_.received()[1];
    EXPECT_EQ(notice.msg_type, APP_REPLY_QUEUE_DELETE_REQUEST);
    EXPECT_EQ(notice.client_id, FakeAgent::kSlot0ClientId);
    EXPECT_EQ(notice.body.del.reserved, 0);
    EXPECT_FALSE(queue_exists(reply_name));

    // Not the freed record: a new exchange with the agent.
    open_handle();
    EXPECT_EQ(received_after_round_trip(),
              (std::vector<int32_t>{APP_HANDLE_REQUEST, APP_REPLY_QUEUE_DELETE_REQUEST,
                                    APP_HANDLE_REQUEST, APP_INFO_REQUEST}));
    EXPECT_EQ(handle_->slots[EKA_SLOT_REPLY].client_id, FakeAgent::kSlot0ClientId);
}

TEST_F(HandleTest, ExtraQueueIsNamedAfterTheHandleAndDeletedAfterSlotZero)
{
    open_handle();
    // The caller's name "caller" is replaced by one formed from the slot number and the agent's
    // handle id.
    eka_mq_attr attr{"caller", kActionQueueMaxMsg, kMsgSize, O_RDONLY | O_CREAT | O_EXCL, 0600};
    EXPECT_EQ(eka_client_mq_create(handle_, EKA_SLOT_ACTION, &attr), 0);
    const std::string action_name = q_name(1, FakeAgent::kHandleId);
    const queue_slot &slot1 = handle_->slots[EKA_SLOT_ACTION];
    EXPECT_EQ(std::string(attr.name), action_name);
    EXPECT_EQ(std::string(slot1.name), action_name);
    EXPECT_GE(slot1.queue, 0);
    // The agent assigns no client id to an extra queue, so the slot keeps -1.
    EXPECT_EQ(slot1.client_id, -1);
    EXPECT_TRUE(queue_exists(action_name));

    // A slot that has its queue: nothing is created and the record is untouched.
    const int64_t queue = slot1.queue;
    // A repeat create on a filled slot returns 0 and leaves both attr.name and the slot's
    // descriptor as they were.
    eka_mq_attr again{"caller", kActionQueueMaxMsg, kMsgSize, O_RDONLY | O_CREAT | O_EXCL, 0600};
    EXPECT_EQ(eka_client_mq_create(handle_, EKA_SLOT_ACTION, &again), 0);
    EXPECT_STREQ(again.name, "caller");
    EXPECT_EQ(slot1.queue, queue);

    EXPECT_EQ(eka_delete_handle(handle_), 0);
    handle_ = nullptr;
    ASSERT_TRUE(agent_.wait_for(3));
    const std::vector<eka_msg> got = agent_.received();
    // Notices go out in slot order: the reply slot first, with its client id, then the action slot
    // with -1.
    EXPECT_EQ(types(got), (std::vector<int32_t>{APP_HANDLE_REQUEST, APP_REPLY_QUEUE_DELETE_REQUEST,
                                                APP_ACTION_QUEUE_DELETE_REQUEST}));
    EXPECT_EQ(got[1].client_id, FakeAgent::kSlot0ClientId);
    EXPECT_EQ(got[2].client_id, -1);
    EXPECT_FALSE(queue_exists(action_name));
}

TEST_F(HandleTest, ExtraQueueFailuresKeepTheFormedName)
{
    open_handle();
    // A stale queue of the slot's name: success, but the slot stays without a queue.
    StaleQueue stale(q_name(2, FakeAgent::kHandleId));
    // A null name asks the library to form one and point attr.name at it.
    eka_mq_attr attr{nullptr, 10, kMsgSize, O_RDONLY | O_CREAT | O_EXCL, 0600};
    StdoutWatch out;
    EXPECT_EQ(eka_client_mq_create(handle_, EKA_SLOT_2, &attr), 0);
    EXPECT_EQ(handle_->slots[EKA_SLOT_2].queue, -1);
    EXPECT_EQ(std::string(handle_->slots[EKA_SLOT_2].name), stale.name);

    // The system refuses the attributes: the name stays readable for the caller.
    eka_mq_attr bad{nullptr, 10, 0, O_RDONLY | O_CREAT | O_EXCL, 0600};
    EXPECT_EQ(eka_client_mq_create(handle_, EKA_SLOT_3, &bad), EKA_ERR_FAILED);
    ASSERT_NE(bad.name, nullptr);
    const std::string slot3_name = q_name(3, FakeAgent::kHandleId);
    EXPECT_EQ(std::string(bad.name), slot3_name);
    EXPECT_EQ(handle_->slots[EKA_SLOT_3].queue, -1);

    // No agent queue: refused before anything is formed.
    const int64_t agent_queue = handle_->agent_queue;
    // With the agent queue marked -1, the create is refused. The real value is restored at 236 so
    // TearDown can send delete notices.
    handle_->agent_queue = -1;
    eka_mq_attr none{"caller", 10, kMsgSize, O_RDONLY | O_CREAT | O_EXCL, 0600};
    EXPECT_EQ(eka_client_mq_create(handle_, EKA_SLOT_ACTION, &none), EKA_ERR_FAILED);
    EXPECT_STREQ(none.name, "caller");
    handle_->agent_queue = agent_queue;

    // The stale-queue case adds no line; the first two lines come from the EINVAL failure and the
    // last from the missing agent queue.
    EXPECT_EQ(out.stop(), "Error: failed to create message queue. Invalid argument \n"
                          "eka_client_mq_create :: client failed to create receive message "
                          "queue " + slot3_name + " errno 22\n"
                          "invalid agent queue address \n");
}

TEST_F(HandleTest, DeleteReportsAFailedCloseAndStillUnlinks)
{
    // A record of our own making, with a slot 2 descriptor that is not open.
    auto *handle = static_cast<agent_handle *>(std::calloc(1, sizeof(agent_handle)));
    // calloc zeroes the rest, so names are empty and only slot 2 is filled in below.
    for (queue_slot &slot : handle->slots)
        slot.queue = slot.client_id = -1;
    // Opens the fake agent's queue directly, so notices from this record reach it.
    handle->agent_queue = mq_open(kAgentQueueName, O_RDWR);
    ASSERT_GE(handle->agent_queue, 0);
    const std::string name = "/handle_test_slot2";
    StaleQueue queue(name);
    // A descriptor number the test does not open, so closing it fails with EBADF, printed in hex
    // in the expected text.
    handle->slots[EKA_SLOT_2].queue = 0x3db;
    handle->slots[EKA_SLOT_2].client_id = 55;
    std::strcpy(handle->slots[EKA_SLOT_2].name, name.c_str());

    StdoutWatch out;
    EXPECT_EQ(eka_delete_handle(handle), 0);
    EXPECT_EQ(out.stop(), "Error: failed to close message queue. Bad file descriptor \n"
                          "eka_delete_handle: client failed to close msgQueue 0x3db\n");
    EXPECT_FALSE(queue_exists(name));
    ASSERT_TRUE(agent_.wait_for(1));
    // The failed close does not stop the notice; it carries slot 2's client id, 55.
    EXPECT_EQ(agent_.received()[0].msg_type, APP_SLOT2_QUEUE_DELETE_REQUEST);
    EXPECT_EQ(agent_.received()[0].client_id, 55);
}

TEST_F(HandleTest, DeleteReportsEachUnsentNoticeWithoutALineEnd)
{
    // A record of our own making whose agent queue refuses every message.
    auto *handle = static_cast<agent_handle *>(std::calloc(1, sizeof(agent_handle)));
    for (queue_slot &slot : handle->slots)
        slot.queue = slot.client_id = -1;
    auto make_queue = [](const std::string &name, long msgsize) {
        mq_attr attr{};
        // A message size of 64 refuses every protocol message, so each delete notice fails to
        // send.
        attr.mq_maxmsg = 1;
        attr.mq_msgsize = msgsize;
        return mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    };
    const std::string refusing = "/handle_test_refusing";
    handle->agent_queue = make_queue(refusing, 64);
    ASSERT_GE(handle->agent_queue, 0);
    // Unlinked at once: the descriptor stays usable, and no name is left behind.
    mq_unlink(refusing.c_str());
    const std::string names[] = {"/handle_test_slot0", "/handle_test_slot1"};
    for (int i = 0; i < 2; ++i) {
        // Slots 0 and 1 get real queues, so two notices are attempted and two are refused.
        handle->slots[i].queue = make_queue(names[i], kMsgSize);
        ASSERT_GE(handle->slots[i].queue, 0);
        std::strcpy(handle->slots[i].name, names[i].c_str());
    }

    // One report per refused notice, with no line end after it, which is why the two copies run
    // together in the expected text.
    const std::string unsent = "Error: failed to send message to Q " +
                               std::to_string(handle->agent_queue) +
                               " . errno Message too long \n"
                               "eka_delete_handle :: failed to send queue delete message";
    StdoutWatch out;
    EXPECT_EQ(eka_delete_handle(handle), 0);
    EXPECT_EQ(out.stop(), unsent + unsent);
    // A notice that was not sent does not keep its queue from being unlinked.
    for (const std::string &name : names)
        EXPECT_FALSE(queue_exists(name)) << name;
}

TEST(Handle, DeleteOfNoHandleFails)
{
    StdoutWatch out;
    // A null handle is refused before anything is sent.
    EXPECT_EQ(eka_delete_handle(nullptr), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "eka_delete_handle: Invalid handle\n");
}

TEST_F(HandleTest, InfoCopiesTheFourValues)
{
    open_handle();
    agent_info info{};
    StdoutWatch out;
    EXPECT_EQ(eka_getinfo(handle_, &info), 0);
    EXPECT_EQ(out.stop(), "");
    // The fake agent's info reply carries 1, 2, 3, 4.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(info.values[i], i + 1);
    // The info call waited for its reply, so its request is already the last one received.
    const eka_msg request = agent_.received().back();
    EXPECT_EQ(request.msg_type, APP_INFO_REQUEST);
    EXPECT_EQ(request.client_id, FakeAgent::kSlot0ClientId);
}

TEST_F(HandleTest, RestoreReportsFailureEvenWhenAccepted)
{
    open_handle();
    StdoutWatch out;
    // The agent accepts the request, yet the call returns EKA_ERR_FAILED and prints nothing.
    EXPECT_EQ(eka_restore_factory_software_image(handle_), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "");
    const eka_msg request = agent_.received().back();
    EXPECT_EQ(request.msg_type, APP_RESTORE_FACTORY_REQUEST);
    EXPECT_EQ(request.client_id, FakeAgent::kSlot0ClientId);
}

TEST_F(HandleTest, InfoAndRestoreRefuseWhatIsNotAHandle)
{
    open_handle();
    agent_info info{};
    // A wrong tag makes the record count as no handle.
    handle_->tag = 0x12345678;
    StdoutWatch out;
    EXPECT_EQ(eka_getinfo(handle_, &info), EKA_ERR_FAILED);
    EXPECT_EQ(eka_restore_factory_software_image(handle_), EKA_ERR_FAILED);
    EXPECT_EQ(eka_getinfo(nullptr, &info), EKA_ERR_FAILED);
    EXPECT_EQ(eka_restore_factory_software_image(nullptr), EKA_ERR_FAILED);
    // The tag is restored so the next call gets past the handle check and reaches the info-pointer
    // check.
    handle_->tag = EKA_AGENT_HANDLE_TAG;
    // The four refusals so far printed nothing.
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(eka_getinfo(handle_, nullptr), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "eka_get_info: invalid info structure\n");
    // None of the refused calls sent anything; only the original handle request arrived.
    EXPECT_EQ(types(agent_.received()), std::vector<int32_t>{APP_HANDLE_REQUEST});
}

TEST_F(HandleTest, InfoAndRestoreRejectAReplyOfAnotherType)
{
    open_handle();
    agent_.set_responder([](const eka_msg &, FakeAgent &agent) {
        // Every request gets the same reply, of a type that neither call expects.
        agent.reply_slot0(FakeAgent::make(APP_TM_POST_RESPONSE));
    });
    agent_info info{};
    StdoutWatch out;
    EXPECT_EQ(eka_getinfo(handle_, &info), EKA_ERR_FAILED);
    EXPECT_EQ(eka_restore_factory_software_image(handle_), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "eka_get_info: Failed to get info from the eka\n"
                          "eka_sfr: script failed to reboot system\n");
}

TEST_F(HandleTest, ReplyOfAnotherTypeGivesNoHandleAndRemovesTheReplyQueue)
{
    agent_.set_responder([](const eka_msg &, FakeAgent &agent) {
        agent.reply_slot0(FakeAgent::make(APP_INFO_RESPONSE));
    });
    StdoutWatch out;
    EXPECT_EQ(eka_gethandle(), nullptr);
    // This message ends without a line end.
    EXPECT_EQ(out.stop(), "eka_gethandle :: Invalid message received by client");
    // The reply queue made for the failed exchange is removed.
    EXPECT_FALSE(queue_exists(q_name(0, 0)));

    // Nothing was cached: the next call connects again.
    agent_.set_responder(nullptr);
    open_handle();
    // Each call that reaches the agent sends its own handle request, so the failed call is not
    // cached.
    EXPECT_EQ(types(agent_.received()),
              (std::vector<int32_t>{APP_HANDLE_REQUEST, APP_HANDLE_REQUEST}));
}

TEST_F(HandleTest, StaleReplyQueueOfTheSameNameEndsInTheReceiveFailure)
{
    StaleQueue stale(q_name(0, 0));
    // Confirms that the name really was taken, so the failure comes from the stale queue.
    ASSERT_NE(stale.mqd, -1);
    StdoutWatch out;
    EXPECT_EQ(eka_gethandle(), nullptr);
    EXPECT_EQ(out.stop(), "Error: failed to receive message. Bad file descriptor \n"
                          "eka_gethandle :: client failed to receive eka handle message");
    // The request went out naming the queue; a queue we did not create stays.
    ASSERT_TRUE(agent_.wait_for(1));
    // The request names the stale queue even though this exchange did not create it.
    EXPECT_EQ(std::string(agent_.received()[0].reply_queue), stale.name);
    EXPECT_TRUE(queue_exists(stale.name));
}

// An agent queue that refuses the request: the text ends without a line
// end, and the reply queue made for the exchange is removed again.
TEST(HandleSend, RefusedRequestGivesNoHandleAndRemovesTheReplyQueue)
{
    // No fake agent runs in this test; the agent queue's name is taken by a queue whose 64-byte
    // messages refuse the request.
    StaleQueue agent(kAgentQueueName, 64);
    ASSERT_NE(agent.mqd, -1);
    StdoutWatch out;
    EXPECT_EQ(eka_gethandle(), nullptr);
    const std::string text = out.stop();
    const std::string tail = " . errno Message too long \n"
                             "eka_gethandle :: client failed to send handle request message";
    // The descriptor number in the middle varies, so only the start and the end are compared;
    // rfind at position 0 tests for a prefix.
    EXPECT_EQ(text.rfind("Error: failed to send message to Q ", 0), 0u) << text;
    // Ensures substr below does not throw on short output.
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_FALSE(queue_exists(q_name(0, 0)));
}

// The agent comes up while the client pauses after its first attempt: the
// next attempt opens its queue and the handle exchange follows.
TEST(HandleWait, AgentThatAppearsDuringTheRetriesEndsTheWait)
{
    StdoutWatch out;
    // Empty at first, so the first attempt finds no agent queue and fails with ENOENT.
    std::unique_ptr<FakeAgent> agent;
    int pauses = 0;
    agent_handle *handle = nullptr;
    {
        // Called at each pause between attempts; the first call starts the agent, and pauses
        // counts the calls.
        ScopedRetryPause pause([&](unsigned) {
            if (++pauses == 1)
                agent = std::make_unique<FakeAgent>();
            return 0u;
        });
        // The retry pause is replaced only inside this block, so the checks below run with the
        // normal pause back.
        handle = eka_gethandle();
    }
    const std::string text = out.stop();
    // Exactly one pause shows that the second attempt succeeded.
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(text, "Error: failed to create message queue. No such file or directory \n"
                    "eka_gethandle :: client failed to get eka_handle. Retrying in 3 sec. "
                    "Remaining retry time 87 sec\n");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->slots[EKA_SLOT_REPLY].client_id, FakeAgent::kSlot0ClientId);
    // The failed first attempt sent nothing, so the agent saw a single request.
    EXPECT_EQ(types(agent->received()), std::vector<int32_t>{APP_HANDLE_REQUEST});
    // The agent is still alive here and receives the delete notices.
    EXPECT_EQ(eka_delete_handle(handle), 0);
}

// A signal that the program handles (and returns from) during the pause
// between attempts ends the wait for the agent at once.
TEST(HandleWait, SignalDuringThePauseEndsTheRetries)
{
    if (testsupport::under_emulation())
        GTEST_SKIP() << testsupport::kBlockedCallUnderEmulation;
    struct sigaction wake{}, previous{};
    // The handler does nothing; it exists so that SIGUSR1 interrupts the client thread's sleep
    // instead of ending the process.
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    // The previous action is kept and put back at 467.
    ASSERT_EQ(sigaction(SIGUSR1, &wake, &previous), 0);

    StdoutWatch out;
    std::atomic<pid_t> client_tid{0};
    agent_handle *handle = nullptr;
    std::thread client([&] {
        // Records the kernel thread id that wait_until_blocked uses to see which system call the
        // client is in.
        client_tid = static_cast<pid_t>(syscall(SYS_gettid));
        handle = eka_gethandle();
    });
    // Waits both for the retry message and for the thread to block in a sleep call, so the signal
    // arrives during the pause itself.
    const bool pausing = out.wait_for("Remaining retry time 87 sec\n") &&
                         testsupport::wait_until_blocked(client_tid, [](const auto &call) {
                             return !call.empty() && (call[0] == std::to_string(SYS_clock_nanosleep) ||
                                                      call[0] == std::to_string(SYS_nanosleep));
                         });
    // The time is taken at the signal, so waited measures only how long the client takes to stop.
    const auto signalled = std::chrono::steady_clock::now();
    // Aims the signal at the client thread, not at the process.
    pthread_kill(client.native_handle(), SIGUSR1);
    client.join();
    const auto waited = std::chrono::steady_clock::now() - signalled;
    sigaction(SIGUSR1, &previous, nullptr);

    // Checked only after join, so the client thread is always joined.
    EXPECT_TRUE(pausing);
    EXPECT_EQ(handle, nullptr);
    // Well under the 3-second pause, so the pause did not run to its end.
    EXPECT_LT(waited, std::chrono::seconds(2));
    // Only the first attempt's lines appear, so no further attempt followed the signal.
    EXPECT_EQ(out.stop(), "Error: failed to create message queue. No such file or directory \n"
                          "eka_gethandle :: client failed to get eka_handle. Retrying in 3 sec. "
                          "Remaining retry time 87 sec\n");
}

} // namespace
