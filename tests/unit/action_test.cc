// Action registration, unregistration and wait against the in-process fake
// agent: request fields, argument faults, the agent's replies, and which
// handler an invocation may call.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "eka_agent.h"
#include "support/blocked_call.h"
#include "support/process.h"
#include "support/fake_agent.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;

// What recording_handler saw, and the value it returns; SetUp resets it so each test starts at
// zero calls.
struct HandlerCall {
    int calls = 0;
    std::string app_name;
    std::string args;
    int result = 0;
};
HandlerCall g_call;

int recording_handler(uint64_t ctx, const char *app_name, const char *args)
{
    // Every invocation in these tests is expected to reach the handler with context 0.
    EXPECT_EQ(ctx, 0u);
    ++g_call.calls;
    g_call.app_name = app_name;
    g_call.args = args;
    return g_call.result;
}

// Never registered anywhere in this program.
int unregistered_handler(uint64_t, const char *, const char *)
{
    ADD_FAILURE() << "a handler that was never registered was called";
    return 0;
}

// Only ever registered in exchanges whose answer was lost.
int withdrawn_handler(uint64_t, const char *, const char *)
{
    ADD_FAILURE() << "a handler whose registration was withdrawn was called";
    return 0;
}

// Only ever registered with a refusal from the agent.
int refused_handler(uint64_t, const char *, const char *)
{
    ADD_FAILURE() << "a handler whose registration was refused was called";
    return 0;
}

// Runs f under gtest's standard output capture and returns the captured text, so a test can
// compare the library's printed lines exactly.
template <typename F>
std::string stdout_of(F &&f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// strcpy: app and args must fit the message's fields, as every literal passed here does.
eka_msg execute_request(const char *app, const char *args, eka_app_handler callback)
{
    eka_msg m = FakeAgent::make(APP_ACTION_EXECUTE_REQUEST);
    std::strcpy(m.body.action.app_name, app);
    std::strcpy(m.body.action.arguments, args);
    m.body.action.callback = reinterpret_cast<uintptr_t>(callback);
    return m;
}

// Waits until thread tid is blocked receiving from a queue into another
// buffer than other_than (the second argument of mq_timedreceive), and gives
// that buffer's address; empty after the time-out. Every wait has a
// deadline (it runs in slices), so the buffer tells one wait from another.
std::string wait_until_receiving(pid_t tid, const std::string &other_than = {})
{
    std::string buffer;
    // call[0] is the syscall number as text and call[2] its second argument, so a match is a
    // receive into a buffer other than other_than; returning true ends the wait.
    testsupport::wait_until_blocked(tid, [&](const std::vector<std::string> &call) {
        if (call.size() > 5 && call[0] == std::to_string(SYS_mq_timedreceive) && call[2] != other_than)
            buffer = call[2];
        return !buffer.empty();
    });
    return buffer;
}

// Each test gets a fresh in-process agent and a new handle; TearDown deletes the handle unless the
// test has already done so and set it to null.
class ActionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh record per test, since recording_handler writes to this global.
        g_call = HandlerCall{};
        handle_ = eka_gethandle();
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override
    {
        if (handle_ != nullptr)
            eka_delete_handle(handle_);
    }

    // The requests of one type that the fake agent has received, in arrival order.
    std::vector<eka_msg> sent(int32_t type) const { return agent_.received_of(type); }

    void register_recording_handler()
    {
        ASSERT_EQ(eka_reg_app_ex_handler(handle_, recording_handler, "app"), 0);
    }

    FakeAgent agent_;
    agent_handle *handle_ = nullptr;
};

TEST_F(ActionTest, RegistrationSendsNameQueueAndHandlerAndKeepsTheAgentsId)
{
    // A 32-character name is accepted but sent cut to 31 characters plus the terminator of the
    // 32-byte field; 33 characters are refused in the next test.
    const std::string name32(32, 'n');
    EXPECT_EQ(eka_reg_app_ex_handler(handle_, recording_handler, name32.c_str()), 0);
    ASSERT_NE(handle_->slots[EKA_SLOT_ACTION].queue, -1);
    // The registration's reply supplies the id the slot keeps for later requests.
    EXPECT_EQ(handle_->slots[EKA_SLOT_ACTION].client_id, FakeAgent::kSlot1ClientId);

    // The exported alias registers the same way and sends the stored id.
    EXPECT_EQ(eka_action_subscribe(handle_, recording_handler, "second"), 0);

    const auto regs = sent(APP_ACTION_REGISTRATION_REQUEST);
    ASSERT_EQ(regs.size(), 2u);
    const eka_msg &first = regs[0];
    // The first registration has no id yet, so it goes out with -1; the second carries the one the
    // agent gave.
    EXPECT_EQ(first.client_id, -1);
    EXPECT_STREQ(first.reply_queue, handle_->slots[EKA_SLOT_ACTION].name);
    EXPECT_EQ(first.reply_queue[31], '\0');
    EXPECT_EQ(std::string(first.body.action.app_name), name32.substr(0, 31));
    EXPECT_EQ(first.body.action.callback, reinterpret_cast<uintptr_t>(&recording_handler));
    EXPECT_EQ(first.body.action.reserved, 0);
    EXPECT_EQ(regs[1].client_id, FakeAgent::kSlot1ClientId);
    EXPECT_STREQ(regs[1].body.action.app_name, "second");
    EXPECT_STREQ(regs[1].reply_queue, first.reply_queue);
}

TEST_F(ActionTest, ArgumentFaultsCreateNothingAndPrintNothing)
{
    const std::string name33(33, 'n');
    // Each row runs with standard output captured: a bad argument returns its code without
    // printing, creating the action queue or sending a request, and a null handle is reported
    // ahead of any other fault, as the last row shows.
    struct Case {
        agent_handle *handle;
        eka_app_handler handler;
        const char *name;
        int expected;
    } cases[] = {
        {handle_, recording_handler, name33.c_str(), EKA_ERR_BAD_PARAM},
        {handle_, nullptr, "app", EKA_ERR_BAD_PARAM},
        {handle_, recording_handler, nullptr, EKA_ERR_BAD_PARAM},
        {nullptr, recording_handler, "app", EKA_ERR_NO_HANDLE},
        {nullptr, nullptr, nullptr, EKA_ERR_NO_HANDLE},
    };
    for (const Case &c : cases) {
        int rc = 0;
        EXPECT_EQ(stdout_of([&] { rc = eka_reg_app_ex_handler(c.handle, c.handler, c.name); }), "");
        EXPECT_EQ(rc, c.expected);
    }
    EXPECT_EQ(handle_->slots[EKA_SLOT_ACTION].queue, -1);
    EXPECT_TRUE(sent(APP_ACTION_REGISTRATION_REQUEST).empty());

    EXPECT_EQ(eka_action_unsubscribe(nullptr, "app"), EKA_ERR_NO_HANDLE);
    EXPECT_EQ(eka_action_unsubscribe(handle_, name33.c_str()), EKA_ERR_BAD_PARAM);
    EXPECT_EQ(eka_action_wait(nullptr, nullptr), EKA_ERR_NO_HANDLE);
}

TEST_F(ActionTest, ActionQueueThatCannotBeCreatedFailsTheRegistration)
{
    // Saved and restored around the call so that TearDown deletes the handle with its real agent
    // queue.
    const int64_t agent_queue = handle_->agent_queue;
    handle_->agent_queue = 0xffffffffLL; // -1 as a 32-bit value: no queue is formed
    int rc = 0;
    const std::string out = stdout_of([&] { rc = eka_reg_app_ex_handler(handle_, recording_handler, "app"); });
    handle_->agent_queue = agent_queue;
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    // rfind at position 0 checks that the output starts with these lines; the errno text after
    // them is left open.
    EXPECT_EQ(out.rfind("invalid agent queue address \n"
                        "eka_gethandle :: client failed to create receive message queue  errno ",
                        0),
              0u)
        << out;
    EXPECT_EQ(handle_->slots[EKA_SLOT_ACTION].queue, -1);
}

TEST_F(ActionTest, ReplyOfAnotherTypeCountsAsSuccessAndStillGivesTheId)
{
    // Only the registration gets the foreign answer; every other request keeps the default
    // replies.
    agent_.set_responder([](const eka_msg &m, FakeAgent &a) {
        if (m.msg_type != APP_ACTION_REGISTRATION_REQUEST)
            return a.default_respond(m);
        eka_msg r = FakeAgent::make(APP_INFO_RESPONSE);
        r.result = 5;
        // 55 differs from kSlot1ClientId, so the check below shows the id came from this reply.
        r.client_id = 55;
        a.reply_slot1(r);
    });
    EXPECT_EQ(eka_reg_app_ex_handler(handle_, recording_handler, "app"), 0);
    EXPECT_EQ(handle_->slots[EKA_SLOT_ACTION].client_id, 55);
}

TEST_F(ActionTest, RefusedRegistrationReturnsTheAgentsResultAndItsHandlerIsNeverCalled)
{
    agent_.set_responder([](const eka_msg &m, FakeAgent &a) {
        // Only registrations of refused_handler are refused, so the recording_handler registration
        // afterwards gets the default answer.
        if (m.msg_type != APP_ACTION_REGISTRATION_REQUEST ||
            m.body.action.callback != reinterpret_cast<uintptr_t>(&refused_handler))
            return a.default_respond(m);
        eka_msg r = FakeAgent::make(APP_ACTION_REGISTRATION_RESPONSE);
        r.result = 7;
        r.client_id = FakeAgent::kSlot1ClientId;
        a.reply_slot1(r);
    });
    EXPECT_EQ(eka_reg_app_ex_handler(handle_, refused_handler, "app"), 7);
    // With another handler registered, the action queue exists and a handler is known, so the
    // failure below concerns refused_handler alone.
    register_recording_handler();

    agent_.reply_slot1(execute_request("app", "", refused_handler));
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_action_wait(handle_, nullptr); }),
              "eka_action_wait :: Invalid user handle\n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
}

TEST_F(ActionTest, UnregistrationDropsPendingInvocationsAndReturnsTheAgentsResult)
{
    register_recording_handler();
    // Two invocations wait in the action queue before the unregistration; its reply comes after
    // them, and unsubscribe reads past both, printing one line for each and calling neither
    // handler.
    agent_.reply_slot1(execute_request("app", "one", recording_handler));
    agent_.reply_slot1(execute_request("app", "two", recording_handler));
    agent_.set_responder([](const eka_msg &m, FakeAgent &a) {
        if (m.msg_type != APP_ACTION_UNREGISTRATION_REQUEST)
            return a.default_respond(m);
        eka_msg r = FakeAgent::make(APP_ACTION_UNREGISTRATION_RESPONSE);
        r.result = 3;
        a.reply_slot1(r);
    });

    int rc = 0;
    // The result is the agent's 3 passed through, not a library error code.
    EXPECT_EQ(stdout_of([&] { rc = eka_action_unsubscribe(handle_, "app"); }),
              "eka_action_unsubscribe :: Invalid message received 18 \n"
              "eka_action_unsubscribe :: Invalid message received 18 \n");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(g_call.calls, 0);

    const auto unregs = sent(APP_ACTION_UNREGISTRATION_REQUEST);
    ASSERT_EQ(unregs.size(), 1u);
    EXPECT_EQ(unregs[0].client_id, FakeAgent::kSlot1ClientId);
    EXPECT_STREQ(unregs[0].body.action.app_name, "app");
    // The request names no reply queue; the fake agent answers it on slot 1, where the invocations
    // also wait.
    EXPECT_EQ(unregs[0].reply_queue[0], '\0');
    // The action queue stays open until the handle goes.
    EXPECT_NE(handle_->slots[EKA_SLOT_ACTION].queue, -1);
}

TEST_F(ActionTest, UnregistrationFailures)
{
    int rc = 0;
    // Before any registration there is no action queue, so the request is refused without being
    // sent.
    EXPECT_EQ(stdout_of([&] { rc = eka_action_unsubscribe(handle_, "app"); }),
              "eka_action_unsubscribe: invalid application msq queue \n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);

    register_recording_handler();
    agent_.set_responder([](const eka_msg &m, FakeAgent &a) {
        if (m.msg_type != APP_ACTION_UNREGISTRATION_REQUEST)
            return a.default_respond(m);
        // A reply of the wrong type makes unsubscribe fail, whereas registration accepts an answer
        // of any type.
        a.reply_slot1(FakeAgent::make(APP_ACTION_REGISTRATION_RESPONSE));
    });
    EXPECT_EQ(stdout_of([&] { rc = eka_action_unsubscribe(handle_, "app"); }),
              "eka_action_unsubscribe :: Invalid message received 15 \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);

    // A request that cannot be sent: its text ends without a line end.
    const int64_t agent_queue = handle_->agent_queue;
    handle_->agent_queue = 0x7fffffff; // never an open descriptor
    EXPECT_EQ(stdout_of([&] { rc = eka_action_unsubscribe(handle_, "app"); }),
              "Error: failed to send message to Q 2147483647 . errno Bad file descriptor \n"
              "eka_action_unsubscribe :: failed to send APP_ACTION_REGISTRATION_REQUEST message");
    handle_->agent_queue = agent_queue;
    EXPECT_EQ(rc, EKA_ERR_FAILED);
}

TEST_F(ActionTest, WaitWithoutActionQueue)
{
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_action_wait(handle_, nullptr); }),
              "eka_action_wait: invalid app msq queue \n");
    EXPECT_EQ(rc, EKA_ERR_BAD_PARAM);
}

TEST_F(ActionTest, WaitTimesOutOnAnEmptyQueue)
{
    register_recording_handler();
    // A short, nonzero limit: the empty queue must end in EKA_ERR_TIMEOUT without anything
    // printed.
    const eka_timeval short_wait{0, 100'000};
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_action_wait(handle_, &short_wait); }), "");
    EXPECT_EQ(rc, EKA_ERR_TIMEOUT);
}

TEST_F(ActionTest, WaitPassesTheHandlersResultThrough)
{
    register_recording_handler();
    // Zero, negative and positive handler results each come back unchanged from eka_action_wait.
    for (int result : {0, -5, 42, -1000}) {
        g_call.result = result;
        agent_.reply_slot1(execute_request("app", "arg text", recording_handler));
        EXPECT_EQ(eka_action_wait(handle_, nullptr), result);
    }
    EXPECT_EQ(g_call.calls, 4);
    EXPECT_EQ(g_call.app_name, "app");
    EXPECT_EQ(g_call.args, "arg text");
}

TEST_F(ActionTest, WaitSkipsForeignTypesAndStopsAtUnregistration)
{
    register_recording_handler();
    // A foreign reply comes first: the wait prints one line for it and keeps reading until the
    // invocation behind it.
    agent_.reply_slot1(FakeAgent::make(APP_INFO_RESPONSE));
    agent_.reply_slot1(execute_request("app", "", recording_handler));
    int rc = 1;
    EXPECT_EQ(stdout_of([&] { rc = eka_action_wait(handle_, nullptr); }),
              "eka_action_wait :: Invalid message received 13 \n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_call.calls, 1);

    // An unregistration answer ends the wait with a failure and no handler call.
    agent_.reply_slot1(FakeAgent::make(APP_ACTION_UNREGISTRATION_RESPONSE));
    EXPECT_EQ(stdout_of([&] { rc = eka_action_wait(handle_, nullptr); }),
              "eka_action_wait :: action already unregistered. 17 \n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    EXPECT_EQ(g_call.calls, 1);
}

TEST_F(ActionTest, WaitCallsOnlyHandlersThisProcessRegistered)
{
    register_recording_handler();
    // A null callback and the address of a function never registered are both refused without any
    // call.
    for (eka_app_handler callback : {static_cast<eka_app_handler>(nullptr), &unregistered_handler}) {
        agent_.reply_slot1(execute_request("app", "", callback));
        int rc = 0;
        EXPECT_EQ(stdout_of([&] { rc = eka_action_wait(handle_, nullptr); }),
                  "eka_action_wait :: Invalid user handle\n");
        EXPECT_EQ(rc, EKA_ERR_FAILED);
    }
    // An arbitrary address inside a registered handler is not a handler.
    eka_msg m = execute_request("app", "", recording_handler);
    // One byte past the function's start: only exact registered addresses are called.
    m.body.action.callback += 1;
    agent_.reply_slot1(m);
    EXPECT_EQ(eka_action_wait(handle_, nullptr), EKA_ERR_FAILED);
    EXPECT_EQ(g_call.calls, 0);
}

// A message shorter than the protocol's fills only the front of the
// receive buffer: nothing of an earlier invocation may be acted on again.
TEST_F(ActionTest, ShortExecuteRequestCallsNoHandler)
{
    register_recording_handler();
    agent_.reply_slot1(execute_request("app", "first", recording_handler));
    ASSERT_EQ(eka_action_wait(handle_, nullptr), 0);
    ASSERT_EQ(g_call.calls, 1);

    // Opened by name to send just the 4-byte type, far shorter than a full eka_msg, while the
    // earlier invocation's fields may still be in the receive buffer.
    const mqd_t action_queue = mq_open(handle_->slots[EKA_SLOT_ACTION].name, O_WRONLY);
    ASSERT_NE(action_queue, static_cast<mqd_t>(-1));
    const int32_t type = APP_ACTION_EXECUTE_REQUEST;
    ASSERT_EQ(mq_send(action_queue, reinterpret_cast<const char *>(&type), sizeof type, 0), 0);
    mq_close(action_queue);
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = eka_action_wait(handle_, nullptr); }),
              "eka_action_wait :: Invalid user handle\n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    // Still one call: the first invocation's handler was not run again.
    EXPECT_EQ(g_call.calls, 1);
}

TEST_F(ActionTest, WaitBoundsUnterminatedTextsByTheirFields)
{
    register_recording_handler();
    eka_msg m = execute_request("", "", recording_handler);
    // Both fields are filled to their last byte with no terminator, so the handler must get
    // exactly 32 and 264 characters, the full field sizes, and nothing beyond them.
    std::memset(m.body.action.app_name, 'a', sizeof m.body.action.app_name);
    std::memset(m.body.action.arguments, 'b', sizeof m.body.action.arguments);
    agent_.reply_slot1(m);
    EXPECT_EQ(eka_action_wait(handle_, nullptr), 0);
    EXPECT_EQ(g_call.app_name, std::string(32, 'a'));
    EXPECT_EQ(g_call.args, std::string(264, 'b'));
}

// A queue of the action queue's name made by someone else first would get
// the agent's invocations: it is never registered, and never removed.
TEST_F(ActionTest, ActionQueueNameTakenByAnotherIsNeverRegistered)
{
    // The name the library derives for this handle's action slot; the test creates it first with
    // O_EXCL, so the library's own create of it fails.
    char name[32];
    ASSERT_NE(eka_get_q_name(name, sizeof name, EKA_SLOT_ACTION, handle_->handle_id), nullptr);
    mq_attr attr{};
    // Five messages of one eka_msg each, so this queue could take the agent's invocations.
    attr.mq_maxmsg = 5;
    attr.mq_msgsize = sizeof(eka_msg);
    const mqd_t squatter = mq_open(name, O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0666, &attr);
    ASSERT_NE(squatter, static_cast<mqd_t>(-1));

    int rc = 0;
    // The printed line ends with the errno of the failed create.
    EXPECT_EQ(stdout_of([&] { rc = eka_reg_app_ex_handler(handle_, recording_handler, "app"); }),
              "eka_gethandle :: client failed to create receive message queue " + std::string(name) +
                  " errno 17\n");
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    // The agent answers in order: once this exchange is done, a
    // registration sent before it would have been seen.
    agent_info info{};
    ASSERT_EQ(eka_getinfo(handle_, &info), 0);
    EXPECT_TRUE(sent(APP_ACTION_REGISTRATION_REQUEST).empty());

    eka_delete_handle(handle_);
    handle_ = nullptr;
    EXPECT_TRUE(sent(APP_ACTION_QUEUE_DELETE_REQUEST).empty());
    // The queue stayed empty: no invocation was sent to it.
    EXPECT_EQ(mq_getattr(squatter, &attr), 0);
    EXPECT_EQ(attr.mq_curmsgs, 0);
    mq_close(squatter);
    // Unlinking succeeds only while the name exists, which shows that deleting the handle left the
    // other's queue alone.
    EXPECT_EQ(mq_unlink(name), 0) << "the other's queue was removed";
}

// The registration's answer is lost (here: the wait for it is interrupted by
// a signal). The late answer decides: only what the agent shows it holds is
// withdrawn; a refusal, an unasked 17 and an agent that went away (silence)
// leave nothing to withdraw and print nothing more.
TEST_F(ActionTest, RegistrationWhoseAnswerWasLostIsWithdrawnOnlyWhenTheAgentHoldsIt)
{
    if (testsupport::under_emulation())
        GTEST_SKIP() << testsupport::kBlockedCallUnderEmulation;
    struct sigaction wake{}, previous{};
    wake.sa_handler = [](int) {}; // no SA_RESTART: the receive fails
    sigemptyset(&wake.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &wake, &previous), 0);
    // The kernel thread id lets wait_until_receiving inspect this thread's blocked call;
    // pthread_self lets the responder signal it.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t self = pthread_self();

    // withdrawn says whether one unregistration must follow the late answer; only an acceptance or
    // an answer of another type, which registration takes as success, calls for one.
    const struct {
        const char *what;
        int32_t late_type; // -1: no late answer at all
        int32_t late_result;
        bool withdrawn;
    } cases[] = {
        {"accepted", APP_ACTION_REGISTRATION_RESPONSE, 0, true},
        {"answer of another type", APP_INFO_RESPONSE, 0, true},
        {"refused", APP_ACTION_REGISTRATION_RESPONSE, 4, false},
        {"unasked 17", APP_ACTION_UNREGISTRATION_RESPONSE, 0, false},
        {"agent went away", -1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Counted per case, since earlier cases may already have sent unregistrations.
        const std::size_t unregistrations = sent(APP_ACTION_UNREGISTRATION_REQUEST).size();
        // Runs on the agent's side while the client blocks: it waits for the receive, interrupts
        // it with SIGUSR1, and answers only once the client waits again with another buffer.
        agent_.set_responder([&](const eka_msg &m, FakeAgent &a) {
            if (m.msg_type != APP_ACTION_REGISTRATION_REQUEST)
                return a.default_respond(m);
            // The buffer of the first receive, the one that the signal interrupts.
            const std::string answer = wait_until_receiving(tid);
            EXPECT_FALSE(answer.empty());
            // Sent to the test's own thread, so its blocked mq_timedreceive fails with EINTR.
            pthread_kill(self, SIGUSR1);
            if (c.late_type == -1)
                return;
            // Answer only once the client waits for the late answer.
            EXPECT_FALSE(wait_until_receiving(tid, answer).empty());
            eka_msg r = FakeAgent::make(c.late_type);
            r.result = c.late_result;
            r.client_id = FakeAgent::kSlot1ClientId;
            a.reply_slot1(r);
        });
        int rc = 0;
        EXPECT_EQ(stdout_of([&] { rc = eka_reg_app_ex_handler(handle_, withdrawn_handler, "app"); }),
                  "Error: failed to receive message. Interrupted system call \n"
                  "eka_client_post_data :: failed to post to eka\n");
        EXPECT_EQ(rc, EKA_ERR_FAILED);
        const auto withdrawn = sent(APP_ACTION_UNREGISTRATION_REQUEST);
        // Exactly one new unregistration when the case is withdrawn, none otherwise.
        ASSERT_EQ(withdrawn.size(), unregistrations + (c.withdrawn ? 1 : 0));
        if (c.withdrawn) {
            EXPECT_EQ(withdrawn.back().client_id, FakeAgent::kSlot1ClientId);
            EXPECT_STREQ(withdrawn.back().body.action.app_name, "app");
        }
    }
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(handle_->slots[EKA_SLOT_ACTION].client_id, FakeAgent::kSlot1ClientId);

    // Its handler was never taken as registered.
    agent_.reply_slot1(execute_request("app", "", withdrawn_handler));
    EXPECT_EQ(eka_action_wait(handle_, nullptr), EKA_ERR_FAILED);
}

} // namespace
