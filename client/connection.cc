// The command layer's process-wide state (debug flag, stored agent
// handle) and its small services: shell command lines, the wall clock and
// the agent status query behind "utils show".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "agent/fields.h"
#include "agent/wire.h"
#include "client/report.h"
#include "voza.h"

namespace {

using namespace eka::wire;

int g_debug = 0;
// The process's one connection to the agent, set by voza_init and
// released by voza_exit.
agent_handle *g_handle = nullptr;

} // namespace

extern "C" {

void voza_set_debug(int flag) { g_debug = flag; }

int voza_get_debug(void) { return g_debug; }

int voza_system_call(const char *cmdline)
{
    if (cmdline == nullptr) {
        voza::error_line("%s: Empty command line!\n", __func__);
        return EKA_ERR_FAILED;
    }
    // Whatever we printed so far comes before the command's own output.
    std::fflush(stdout);
    if (std::system(cmdline) != 0) {
        voza::error_line("System run \"%s\" failed!\n", cmdline);
        return EKA_ERR_FAILED;
    }
    return EKA_OK;
}

int voza_get_current_time(eka_timeval *out)
{
    timeval now{};
    if (out == nullptr || gettimeofday(&now, nullptr) != 0) {
        voza::error_line("Get current time failed!\n");
        return EKA_ERR_FAILED;
    }
    out->sec = now.tv_sec;
    out->usec = now.tv_usec;
    return EKA_OK;
}

int voza_init(void)
{
    g_handle = nullptr;
    g_handle = eka_gethandle();
    if (g_handle == nullptr) {
        voza::error_line("Get Agent Handle failed!\n");
        return EKA_ERR_FAILED;
    }
    return EKA_OK;
}

int voza_exit(void)
{
    if (g_handle == nullptr)
        return EKA_OK;
    // The handle is freed: forget it, so nothing can reach it again.
    agent_handle *handle = g_handle;
    g_handle = nullptr;
    return eka_delete_handle(handle);
}

agent_handle *voza_get_handle(void) { return g_handle; }

int voza_utils_status(void)
{
    if (g_handle == nullptr) {
        voza::error_line("%s: No agent handle!\n", __func__);
        return EKA_ERR_FAILED;
    }
    // One record for the request and its answer: a second one would take
    // this short command's stack a page deeper.
    eka_msg msg = eka::blank_msg(APP_STATUS_REQUEST, g_handle->slots[EKA_SLOT_REPLY].client_id);
    const eka_msg &request = msg;
    // Waits without limit for a living agent, in slices of a second so that
    // an agent that went away (its queue removed or replaced) ends the wait.
    const eka_timeval slice{1, 0};
    int sent;
    while ((sent = eka_msg_send(static_cast<int>(g_handle->agent_queue), &request, kMsgSize, 0,
                                &slice)) == EKA_ERR_TIMEOUT) {
        if (eka_handle_stale(g_handle)) {
            voza::agent_gone_line(__func__);
            return EKA_ERR_FAILED;
        }
    }
    if (sent != EKA_OK) {
        voza::error_line("%s: Failed to post msg!\n", __func__);
        return EKA_ERR_FAILED;
    }

    eka_msg &reply = msg;
    int received;
    while ((received = eka_msg_receive(static_cast<int>(g_handle->slots[EKA_SLOT_REPLY].queue),
                                       &reply, kMsgSize, nullptr, &slice)) == EKA_ERR_TIMEOUT) {
        if (eka_handle_stale(g_handle)) {
            voza::agent_gone_line(__func__);
            return EKA_ERR_FAILED;
        }
    }
    if (received != EKA_OK) {
        // It speaks of an event; callers match the text byte for byte.
        voza::error_line("%s: Failed to get status msg after posting an event\n", __func__);
        return EKA_ERR_FAILED;
    }
    if (reply.msg_type != APP_STATUS_RESPONSE) {
        voza::error_line("%s: Unknown message received\n", __func__);
        return EKA_ERR_FAILED;
    }
    // The agent may fill the whole field without a terminator: print no
    // more than the message holds.
    const char *text = reply.body.status_text;
    std::printf("\n%.*s\n", static_cast<int>(strnlen(text, sizeof reply.body.status_text)), text);
    return reply.result;
}

} // extern "C"
