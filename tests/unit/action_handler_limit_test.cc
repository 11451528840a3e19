// The process remembers at most 32 registered action handlers. In a test
// program of its own, since the handlers it registers stay remembered for
// the rest of the process.
#include <array>
#include <utility>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "eka_agent.h"
#include "support/fake_agent.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;

// One distinct function per index; it returns its index.
template <std::size_t N>
int handler(uint64_t, const char *, const char *)
{
    return static_cast<int>(N);
}

template <std::size_t... N>
constexpr std::array<eka_app_handler, sizeof...(N)> make_handlers(std::index_sequence<N...>)
{
    return {&handler<N>...};
}

eka_msg execute_request(eka_app_handler callback)
{
    eka_msg m = FakeAgent::make(APP_ACTION_EXECUTE_REQUEST);
    m.body.action.callback = reinterpret_cast<uintptr_t>(callback);
    return m;
}

TEST(ActionHandlerLimit, The33rdHandlerIsRefusedWithoutAMessageToTheAgent)
{
    FakeAgent agent;
    agent_handle *handle = eka_gethandle();
    ASSERT_NE(handle, nullptr);
    constexpr auto handlers = make_handlers(std::make_index_sequence<33>());

    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(eka_reg_app_ex_handler(handle, handlers[i], "app"), 0) << i;
    testing::internal::CaptureStdout();
    EXPECT_EQ(eka_reg_app_ex_handler(handle, handlers[32], "app"), EKA_ERR_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "eka_reg_app_ex_handler :: too many action handlers registered\n");
    // A handler already remembered registers again.
    EXPECT_EQ(eka_reg_app_ex_handler(handle, handlers[5], "other"), 0);

    EXPECT_EQ(agent.received_of(APP_ACTION_REGISTRATION_REQUEST).size(), 33u);

    // The refused handler is never called; a remembered one is.
    agent.reply_slot1(execute_request(handlers[32]));
    EXPECT_EQ(eka_action_wait(handle, nullptr), EKA_ERR_FAILED);
    agent.reply_slot1(execute_request(handlers[31]));
    EXPECT_EQ(eka_action_wait(handle, nullptr), 31);
    eka_delete_handle(handle);
}

} // namespace
