// An agent that goes away under a waiting call: the call ends with -1000
// and "<function>: agent went away", the handle turns stale (every later
// call fails at once, its queues are gone, deleting it only frees it), and
// eka_gethandle makes a fresh handle with the next agent. A busy agent, by
// contrast, is waited for.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/wire.h"
#include "eka_agent.h"
#include "support/fake_agent.h"
#include "support/stdout_watch.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;
using testsupport::StdoutWatch;

constexpr auto kEndsWithin = std::chrono::seconds(5);

bool queue_exists(const std::string &name)
{
    const mqd_t q = mq_open(name.c_str(), O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

void ignore(const eka_msg &, FakeAgent &) {}

// Accepts a subscription or transfer and never writes its record.
void accept_and_hold(const eka_msg &m, FakeAgent &agent)
{
    if (m.msg_type == APP_TM_SUBSCRIBE_REQUEST || m.msg_type == APP_FILE_SUBSCRIBE_REQUEST) {
        eka_msg r = FakeAgent::make(m.msg_type + 1);
        agent.reply_slot0(r);
        return;
    }
    agent.default_respond(m);
}

struct Object {
    explicit Object(const char *kind) : obj(eka_tm_create(kind, "temp")) {}
    ~Object() { eka_tm_destroy(obj); }
    eka_tm_object *obj;
};

class AgentRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent.emplace();
        handle = eka_gethandle();
        ASSERT_NE(handle, nullptr);
        slot0 = handle->slots[EKA_SLOT_REPLY].name;
    }
    void TearDown() override
    {
        if (handle != nullptr)
            eka_delete_handle(handle);
        if (fresh != nullptr)
            eka_delete_handle(fresh);
    }

    // Runs call on another thread, lets the agent go once it has the
    // call's request of type `type`, and gives the call's result.
    template <typename Call>
    int while_agent_goes(int32_t type, bool replace, Call call)
    {
        const std::size_t before = agent->received().size();
        auto result = std::async(std::launch::async, call);
        EXPECT_TRUE(agent->wait_for(before + 1));
        EXPECT_EQ(agent->received().back().msg_type, type);
        agent.reset();
        if (replace)
            agent.emplace(ignore);
        if (result.wait_for(kEndsWithin) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end";
            agent.reset(); // the queue goes: the call must end now
        }
        return result.get();
    }

    std::optional<FakeAgent> agent;
    agent_handle *handle = nullptr;
    agent_handle *fresh = nullptr;
    std::string slot0;
};

TEST_F(AgentRestart, AWaitingPostEndsWhenTheAgentGoesOrIsReplaced)
{
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        if (replace) {
            agent.emplace();
            handle = eka_gethandle();
            ASSERT_NE(handle, nullptr);
            slot0 = handle->slots[EKA_SLOT_REPLY].name;
        }
        agent->set_responder(ignore);
        Object data("data-tm");
        StdoutWatch out;
        const int rc = while_agent_goes(APP_TM_POST_DATA_REQUEST, replace,
                                        [&] { return eka_tm_post(handle, data.obj, 0, nullptr); });
        EXPECT_EQ(rc, EKA_ERR_FAILED);
        EXPECT_EQ(out.stop(), "eka_tm_post: agent went away\n");
        EXPECT_EQ(eka_handle_stale(handle), 1);
        EXPECT_FALSE(queue_exists(slot0));

        // Every later call fails at once with the same line.
        StdoutWatch again;
        agent_info info{};
        EXPECT_EQ(eka_getinfo(handle, &info), EKA_ERR_FAILED);
        EXPECT_EQ(eka_tm_post(handle, data.obj, 0, nullptr), EKA_ERR_FAILED);
        EXPECT_EQ(eka_action_wait(handle, nullptr), EKA_ERR_FAILED);
        EXPECT_EQ(again.stop(), "eka_getinfo: agent went away\n"
                                "eka_tm_post: agent went away\n"
                                "eka_action_wait: agent went away\n");

        // A fresh handle from the next agent; the stale one is only freed.
        if (!replace)
            agent.emplace();
        agent->set_responder(nullptr);
        fresh = eka_gethandle();
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, handle);
        EXPECT_EQ(eka_handle_stale(fresh), 0);
        EXPECT_EQ(eka_gethandle(), fresh);
        const std::size_t seen = agent->received().size();
        EXPECT_EQ(eka_delete_handle(handle), EKA_OK);
        handle = nullptr;
        EXPECT_EQ(eka_tm_post(fresh, data.obj, 0, nullptr), EKA_OK);
        ASSERT_TRUE(agent->wait_for(seen + 1));
        EXPECT_EQ(agent->received()[seen].msg_type, APP_TM_POST_DATA_REQUEST)
            << "the stale handle's deletion sent something to the new agent";
        EXPECT_EQ(eka_delete_handle(fresh), EKA_OK);
        fresh = nullptr;
    }
}

TEST_F(AgentRestart, ChannelWaitsEndWhenTheAgentGoesAndLeaveNoChannel)
{
    agent->set_responder(accept_and_hold);
    Object data("data-tm");
    StdoutWatch out;
    const int rc = while_agent_goes(APP_TM_SUBSCRIBE_REQUEST, false, [&] {
        return eka_tm_subscribe(handle, data.obj, "temp", nullptr);
    });
    EXPECT_EQ(rc, EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "eka_tm_subscribe: agent went away\n");
    EXPECT_EQ(eka_handle_stale(handle), 1);
    struct stat st{};
    char path[kChannelPathBuf];
    eka_get_channel_name(path, sizeof path, kChannelDir, 0, "temp");
    EXPECT_NE(stat(path, &st), 0) << path;

    agent.emplace(accept_and_hold);
    fresh = eka_gethandle();
    ASSERT_NE(fresh, nullptr);
    StdoutWatch transfer;
    const int down = while_agent_goes(APP_FILE_SUBSCRIBE_REQUEST, true, [&] {
        return eka_file_download(fresh, "fw.bin", nullptr, nullptr);
    });
    EXPECT_EQ(down, EKA_ERR_FAILED);
    EXPECT_EQ(transfer.stop(), "eka_file_download: agent went away\n");
    eka_get_channel_name(path, sizeof path, kChannelDir, 0, "fw.bin");
    EXPECT_NE(stat(path, &st), 0) << path;
}

TEST_F(AgentRestart, AnActionWaitEndsWhenTheAgentGoes)
{
    ASSERT_EQ(eka_reg_app_ex_handler(handle, [](uint64_t, const char *, const char *) { return 0; },
                                     "app"),
              0);
    const std::string slot1 = handle->slots[EKA_SLOT_ACTION].name;
    StdoutWatch out;
    auto waiting = std::async(std::launch::async, [&] { return eka_action_wait(handle, nullptr); });
    // The wait has no request to show; the agent goes while it runs.
    agent.reset();
    ASSERT_EQ(waiting.wait_for(kEndsWithin), std::future_status::ready);
    EXPECT_EQ(waiting.get(), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "eka_action_wait: agent went away\n");
    EXPECT_FALSE(queue_exists(slot0));
    EXPECT_FALSE(queue_exists(slot1));
}

// A living agent that is only slow is not taken for gone: the wait runs
// over more than one slice and ends with the caller's time-out.
TEST_F(AgentRestart, ABusyAgentIsWaitedForUntilTheTimeOut)
{
    agent->set_responder(ignore);
    Object data("data-tm");
    const eka_timeval timeout{1, 500'000};
    StdoutWatch out;
    EXPECT_EQ(eka_tm_subscribe(handle, data.obj, "temp", &timeout), EKA_ERR_TIMEOUT);
    out.stop();
    EXPECT_EQ(eka_handle_stale(handle), 0);
    EXPECT_TRUE(queue_exists(slot0));
}

} // namespace
