// The usual device program's two threads on one handle: one serves actions
// in eka_action_wait on the action queue, the other posts, subscribes and
// transfers meanwhile; then the agent goes, and both end. Built and run
// under ThreadSanitizer by run-tests.sh (library and this test only), and
// in the normal builds as well.
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "agent/wire.h"
#include "eka_agent.h"
#include "support/fake_agent.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;

constexpr int kRounds = 20;
std::atomic<int> actions_served{0};
int posts_seen = 0; // on the agent's thread only

int on_action(uint64_t, const char *app, const char *args)
{
    EXPECT_STREQ(app, "app");
    EXPECT_STREQ(args, "go");
    ++actions_served;
    return 0;
}

// Answers as the default does, and completes every subscription and
// transfer at once through its channel; every fifth post also sends an
// action, so invocations arrive while the other thread is busy.
void respond(const eka_msg &m, FakeAgent &agent)
{
    switch (m.msg_type) {
    case APP_TM_SUBSCRIBE_REQUEST: {
        eka_msg r = FakeAgent::make(APP_TM_SUBSCRIBE_RESPONSE);
        agent.reply_slot0(r);
        tm_channel_record record;
        std::memset(&record, 0, sizeof record);
        FakeAgent::write_channel(m.body.tm_sub.channel_path, &record, sizeof record);
        return;
    }
    case APP_FILE_SUBSCRIBE_REQUEST: {
        eka_msg r = FakeAgent::make(APP_FILE_SUBSCRIBE_RESPONSE);
        agent.reply_slot0(r);
        file_channel_record record;
        std::memset(&record, 0, sizeof record);
        FakeAgent::write_channel(m.body.file_sub.channel_path, &record, sizeof record);
        return;
    }
    case APP_TM_POST_DATA_REQUEST:
        if (++posts_seen % 5 == 0) {
            eka_msg run = FakeAgent::make(APP_ACTION_EXECUTE_REQUEST);
            std::strcpy(run.body.action.app_name, "app");
            std::strcpy(run.body.action.arguments, "go");
            run.body.action.callback = reinterpret_cast<uintptr_t>(&on_action);
            agent.reply_slot1(run);
        }
        break;
    default:
        break;
    }
    agent.default_respond(m);
}

TEST(Threads, ActionsServedWhileAnotherThreadPostsSubscribesAndTransfers)
{
    std::optional<FakeAgent> agent(std::in_place, respond);
    agent_handle *handle = eka_gethandle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(eka_reg_app_ex_handler(handle, on_action, "app"), 0);

    char upload[] = "/tmp/rudidu-threads-XXXXXX";
    const int fd = mkstemp(upload);
    ASSERT_GE(fd, 0);
    close(fd);

    // The action thread waits without time-out, as a device program does,
    // until the agent goes.
    auto actions = std::async(std::launch::async, [&] {
        int rc = 0;
        while ((rc = eka_action_wait(handle, nullptr)) == 0) {
        }
        return rc;
    });

    const eka_timeval limit{5, 0};
    for (int round = 0; round < kRounds; ++round) {
        eka_tm_object *item = eka_data_create("temp");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(eka_tm_post(handle, item, 0, nullptr), 0);
        EXPECT_EQ(eka_tm_subscribe(handle, item, "temp", &limit), 0);
        eka_data_destroy(item);
        EXPECT_EQ(eka_file_upload(handle, upload, &limit), 0);
        EXPECT_EQ(eka_file_download(handle, "fw.bin", nullptr, &limit), 0);
        agent_info info{};
        EXPECT_EQ(eka_getinfo(handle, &info), 0);
    }

    // The agent goes while the action thread waits and this one posts.
    agent->set_responder([](const eka_msg &, FakeAgent &) {});
    const std::size_t seen = agent->received().size();
    auto post = std::async(std::launch::async, [&] {
        eka_tm_object *item = eka_data_create("temp");
        const int rc = eka_tm_post(handle, item, 0, nullptr);
        eka_data_destroy(item);
        return rc;
    });
    EXPECT_TRUE(agent->wait_for(seen + 1));
    agent.reset();
    EXPECT_EQ(post.get(), EKA_ERR_FAILED);
    EXPECT_EQ(actions.get(), EKA_ERR_FAILED);
    EXPECT_EQ(eka_handle_stale(handle), 1);
    EXPECT_EQ(actions_served.load(), kRounds / 5);
    EXPECT_EQ(eka_delete_handle(handle), 0);
    unlink(upload);
}

} // namespace
