// Action registration and wait: the application registers a handler under
// a name on the handle's action queue (slot 1); the agent later sends an
// execute request there, and eka_action_wait calls the handler.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

#include "agent/exchange.h"
#include "agent/fields.h"
#include "agent/liveness.h"
#include "agent/report.h"
#include "agent/wire.h"
#include "eka_agent.h"

namespace {

using namespace eka::wire;
using eka::blank_msg;
using eka::copy_text;
using eka::report;
using eka::report_line;
using eka::report_text;

// The longest name accepted: the whole field; 31 characters are sent, as
// the field keeps its terminator.
constexpr std::size_t kAppNameMax = sizeof(body_action{}.app_name);
static_assert(kAppNameMax == 32);
constexpr eka_timeval kUnregisterTimeout{5, 0};

// The execute request hands back a handler address chosen by the agent.
// Only addresses that this process registered successfully are called.
// Registration and the wait may run on different threads.
constexpr std::size_t kMaxHandlers = 32;
pthread_mutex_t handlers_lock = PTHREAD_MUTEX_INITIALIZER;
eka_app_handler registered_handlers[kMaxHandlers];
std::size_t registered_count;

bool handler_known_locked(eka_app_handler handler)
{
    for (std::size_t i = 0; i < registered_count; ++i)
        if (registered_handlers[i] == handler)
            return true;
    return false;
}

bool handler_known(eka_app_handler handler)
{
    const eka::ScopedLock lock(handlers_lock);
    return handler_known_locked(handler);
}

bool handler_room(eka_app_handler handler)
{
    const eka::ScopedLock lock(handlers_lock);
    return handler_known_locked(handler) || registered_count < kMaxHandlers;
}

void remember_handler(eka_app_handler handler)
{
    const eka::ScopedLock lock(handlers_lock);
    if (!handler_known_locked(handler) && registered_count < kMaxHandlers)
        registered_handlers[registered_count++] = handler;
}

queue_slot &action_slot(agent_handle *handle) { return handle->slots[EKA_SLOT_ACTION]; }

int action_queue(const agent_handle *handle) { return eka::slot_queue(*handle, EKA_SLOT_ACTION); }

// The registration's answer was lost, but the agent may have taken it. Its
// late answer decides: withdraw only what the agent shows it holds (an
// acceptance, an answer of another type, or an invocation already). A
// refusal, an unasked 17 and silence (an agent that went away, or never got
// the request) leave nothing to withdraw; the delete notice of the action
// queue tells a late agent that the queue is gone.
void withdraw_registration(agent_handle *handle, const char *app_name)
{
    queue_slot &slot = action_slot(handle);
    eka_msg late;
    const eka::Watch watch{eka::agent_queue(*handle), handle};
    if (eka::receive_watched(watch, action_queue(handle), late, &kUnregisterTimeout) != 0)
        return;
    if (late.msg_type == APP_ACTION_UNREGISTRATION_RESPONSE)
        return;
    if (late.msg_type == APP_ACTION_REGISTRATION_RESPONSE && late.result != 0)
        return;
    if (late.msg_type != APP_ACTION_EXECUTE_REQUEST && slot.client_id == -1)
        slot.client_id = late.client_id;
    eka_action_unsubscribe(handle, app_name);
}

} // namespace

extern "C" {

int eka_reg_app_ex_handler(agent_handle *handle, eka_app_handler handler, const char *app_name)
{
    if (handle == nullptr)
        return EKA_ERR_NO_HANDLE;
    if (handler == nullptr || app_name == nullptr || strnlen(app_name, kAppNameMax + 1) > kAppNameMax)
        return EKA_ERR_BAD_PARAM;
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_reg_app_ex_handler");
        return EKA_ERR_FAILED;
    }
    if (!handler_room(handler)) {
        report_line("eka_reg_app_ex_handler :: too many action handlers registered");
        return EKA_ERR_FAILED;
    }

    eka_mq_attr attr{};
    attr.name = nullptr;
    attr.maxmsg = kActionQueueMaxMsg;
    attr.msgsize = kMsgSize;
    attr.oflag = O_RDONLY | O_CREAT | O_EXCL;
    attr.mode = kClientQueueMode;
    if (eka_client_mq_create(handle, EKA_SLOT_ACTION, &attr) == EKA_ERR_FAILED) {
        // Under the handle's name: callers match this text byte for byte.
        report("eka_gethandle :: client failed to create receive message queue %s errno %d\n",
               attr.name != nullptr ? attr.name : "", errno);
        return EKA_ERR_FAILED;
    }

    queue_slot &slot = action_slot(handle);
    // A queue of our name that existed before is not ours: invocations sent
    // there would reach whoever made it.
    if (slot.queue == -1) {
        report("eka_gethandle :: client failed to create receive message queue %s errno %d\n",
               slot.name, EEXIST);
        return EKA_ERR_FAILED;
    }
    eka_msg msg = blank_msg(APP_ACTION_REGISTRATION_REQUEST);
    copy_text(msg.reply_queue, slot.name);
    msg.client_id = slot.client_id;
    copy_text(msg.body.action.app_name, app_name);
    msg.body.action.callback = reinterpret_cast<uintptr_t>(handler);
    msg.body.action.reserved = 0;

    // The answer comes on the action queue, into the request's own buffer.
    const eka::ExchangeResult sent = eka::exchange(*handle, msg, msg, nullptr, EKA_SLOT_ACTION);
    if (sent.gone()) {
        // The agent that might hold the registration is gone with it.
        eka::report_agent_gone("eka_reg_app_ex_handler");
        return EKA_ERR_FAILED;
    }
    if (!sent.ok()) {
        report_line("eka_client_post_data :: failed to post to eka");
        // The agent may have the request although its answer was lost.
        if (sent.step == eka::ExchangeResult::receive_failed)
            withdraw_registration(handle, app_name);
        return EKA_ERR_FAILED;
    }

    // Any reply other than a registration response counts as acceptance.
    const int result = msg.msg_type == APP_ACTION_REGISTRATION_RESPONSE ? msg.result : 0;
    if (slot.client_id == -1)
        slot.client_id = msg.client_id;
    if (result == 0)
        remember_handler(handler);
    return result;
}

int eka_action_subscribe(agent_handle *handle, eka_app_handler handler, const char *app_name)
{
    return eka_reg_app_ex_handler(handle, handler, app_name);
}

int eka_action_unsubscribe(agent_handle *handle, const char *app_name)
{
    if (handle == nullptr)
        return EKA_ERR_NO_HANDLE;
    if (app_name == nullptr || strnlen(app_name, kAppNameMax + 1) > kAppNameMax)
        return EKA_ERR_BAD_PARAM;
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_action_unsubscribe");
        return EKA_ERR_FAILED;
    }
    queue_slot &slot = action_slot(handle);
    if (slot.queue == -1) {
        report_line("eka_action_unsubscribe: invalid application msq queue ");
        return EKA_ERR_BAD_PARAM;
    }

    eka_msg msg = blank_msg(APP_ACTION_UNREGISTRATION_REQUEST);
    msg.client_id = slot.client_id;
    copy_text(msg.body.action.app_name, app_name);
    msg.body.action.reserved = 0;
    const eka::Watch watch{eka::agent_queue(*handle), handle};
    const int sent = eka::send_watched(watch, eka::agent_queue(*handle), msg, &kUnregisterTimeout);
    if (sent == eka::kAgentGone) {
        eka::report_agent_gone("eka_action_unsubscribe");
        return EKA_ERR_FAILED;
    }
    if (sent != 0) {
        // It names the registration request and ends without a line end;
        // callers match it byte for byte.
        report_text("eka_action_unsubscribe :: failed to send "
                    "APP_ACTION_REGISTRATION_REQUEST message");
        return EKA_ERR_FAILED;
    }

    for (;;) {
        const int got = eka::receive_watched(watch, action_queue(handle), msg, &kUnregisterTimeout);
        if (got == eka::kAgentGone) {
            eka::report_agent_gone("eka_action_unsubscribe");
            return EKA_ERR_FAILED;
        }
        if (got != 0) {
            report_line("eka_action_unsubscribe :: failed to receive "
                        "APP_ACTION_UNREGISTRATION_REQUEST message");
            return EKA_ERR_FAILED;
        }
        if (msg.msg_type == APP_ACTION_UNREGISTRATION_RESPONSE)
            return msg.result;
        report("eka_action_unsubscribe :: Invalid message received %d \n", msg.msg_type);
        // An invocation still under way is dropped; anything else ends the call.
        if (msg.msg_type != APP_ACTION_EXECUTE_REQUEST)
            return EKA_ERR_FAILED;
    }
}

int eka_action_wait(agent_handle *handle, const eka_timeval *timeout)
{
    if (handle == nullptr)
        return EKA_ERR_NO_HANDLE;
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_action_wait");
        return EKA_ERR_FAILED;
    }
    queue_slot &slot = action_slot(handle);
    if (slot.queue == -1) {
        report_line("eka_action_wait: invalid app msq queue ");
        return EKA_ERR_BAD_PARAM;
    }
    const eka::Watch watch{eka::agent_queue(*handle), handle};

    eka_msg msg;
    for (;;) {
        // A short message fills only the front: the rest must read as zero,
        // never as what an earlier message left there.
        std::memset(&msg, 0, sizeof msg);
        const int rc = eka::receive_watched(watch, action_queue(handle), msg, timeout);
        if (rc == eka::kAgentGone) {
            eka::report_agent_gone("eka_action_wait");
            return EKA_ERR_FAILED;
        }
        if (rc != 0)
            return rc;
        if (msg.msg_type == APP_ACTION_UNREGISTRATION_RESPONSE) {
            report("eka_action_wait :: action already unregistered. %d \n", msg.msg_type);
            return EKA_ERR_FAILED;
        }
        if (msg.msg_type == APP_ACTION_EXECUTE_REQUEST)
            break;
        report("eka_action_wait :: Invalid message received %d \n", msg.msg_type);
    }

    const auto handler = reinterpret_cast<eka_app_handler>(static_cast<uintptr_t>(msg.body.action.callback));
    if (handler == nullptr || !handler_known(handler)) {
        report_line("eka_action_wait :: Invalid user handle");
        return EKA_ERR_FAILED;
    }

    const auto app_name = eka::terminated_copy(msg.body.action.app_name);
    const auto arguments = eka::terminated_copy(msg.body.action.arguments);
    return handler(0, app_name.data(), arguments.data());
}

} // extern "C"
