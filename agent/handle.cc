// The agent handle: connecting to the agent (with a bounded wait for an
// agent that is not up yet), extra client queues, release, and the two
// plain exchanges that need nothing but a handle.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "agent/exchange.h"
#include "agent/first_block.h"
#include "agent/fields.h"
#include "agent/liveness.h"
#include "agent/report.h"
#include "agent/retry_pause.h"
#include "agent/wire.h"
#include "eka_agent.h"
#include "platform/cleanup.h"
#include "platform/mq.h"
#include "platform/sweep.h"

namespace {

using namespace eka::wire;
using eka::blank_msg;
using eka::copy_text;
using eka::report;
using eka::report_line;
using eka::report_text;

// The one handle of the process; cleared again when that handle is deleted,
// so that a later eka_gethandle connects afresh instead of handing out
// freed memory.
agent_handle *g_handle = nullptr;

constinit eka::FirstBlock<sizeof(agent_handle)> handle_blocks;

// The agent gets about 90 seconds to come up: the counter shows the
// seconds left and drops by the pause after each failed attempt.
constexpr int kRetryBudgetSeconds = 87;
constexpr unsigned kRetryPauseSeconds = 3;
constexpr int kRetryLastCounter = -3;

constexpr eka_timeval kDeleteNoticeTimeout{5, 0};

static_assert(kQueueNameBuf <= sizeof(eka_msg{}.reply_queue));
static_assert(kQueueNameBuf <= sizeof(queue_slot{}.name));

// A queue this function opened; closed (and, when it was created here,
// unlinked) unless handed over with release().
class LocalQueue {
public:
    LocalQueue() = default;
    LocalQueue(const LocalQueue &) = delete;
    LocalQueue &operator=(const LocalQueue &) = delete;
    ~LocalQueue()
    {
        if (mqd_ != -1)
            eka_mq_close(mqd_);
        if (created_name_ != nullptr)
            eka_mq_unlink(created_name_);
    }

    int *out() { return &mqd_; }
    int get() const { return mqd_; }
    void created_as(const char *name) { created_name_ = name; }
    int release()
    {
        created_name_ = nullptr;
        const int mqd = mqd_;
        mqd_ = -1;
        return mqd;
    }

private:
    int mqd_ = -1;
    const char *created_name_ = nullptr;
};

// Opens "/duv_ovo_d", waiting for an agent that is not running yet.
// Leaves -1 in agent when the agent never came.
void open_agent_queue(LocalQueue &agent)
{
    const eka_mq_attr attr{kAgentQueueName, kAgentQueueMaxMsg, static_cast<int64_t>(kMsgSize),
                           O_RDWR, 0};
    int remaining = kRetryBudgetSeconds;
    while (eka_mq_create(agent.out(), &attr) == EKA_ERR_FAILED) {
        report("eka_gethandle :: client failed to get eka_handle. Retrying in 3 sec. "
               "Remaining retry time %d sec\n",
               remaining);
        // A progress line: let a watching operator or script see it now.
        std::fflush(stdout);
        remaining -= static_cast<int>(kRetryPauseSeconds);
        // A signal that ends the pause early ends the retries at once.
        if (eka::retry_pause(kRetryPauseSeconds * 1000) != 0 || remaining == kRetryLastCounter)
            break;
    }
}

// The reply queue made and, when that worked, the handle request offered
// to the agent: sent (EKA_OK), not taken at once (EKA_ERR_TIMEOUT: it goes
// the usual way, which waits), or failed (explained).
struct Offer {
    int created;
    int sent;
};

// Makes the reply queue and sends the request while the stop signals are
// held, so that the agent starts on it before the rest of the set-up (the
// stop handlers, the lock, the sweep) is done; a send that would have to
// wait is left for later, as no one may wait with the signals held.
Offer create_and_offer(LocalQueue &reply, const eka_mq_attr &attr, int agent_queue,
                       const eka_msg &request)
{
    const eka::cleanup::StopSignalsHeld held;
    const int created = eka::mq::create_held(reply.out(), &attr);
    // A stale queue of our name still lets the request go, the usual way.
    const int sent = created == EKA_OK ? eka::send_at_once(agent_queue, request) : EKA_ERR_TIMEOUT;
    // Noted before the signals are let go, but after the request is out.
    if (created == EKA_OK)
        eka::cleanup::created_queue(attr.name);
    return {created, sent};
}

struct RemainingSetUp {
    int agent_queue;
    int made; // the reply queue when we made it, else -1
    bool swept;
};

void finish_set_up(void *context)
{
    const auto *m = static_cast<const RemainingSetUp *>(context);
    if (m->made != -1)
        eka::mq::lock_as_creator(m->made);
    if (!m->swept)
        eka::sweep::remove_leftovers(m->agent_queue, kAgentQueueName, kChannelDir);
}

bool tagged(const agent_handle *handle)
{
    return handle != nullptr && handle->tag == EKA_AGENT_HANDLE_TAG;
}

} // namespace

extern "C" {

agent_handle *eka_gethandle(void)
{
    // A handle that saw its agent go is never handed out again; it stays
    // valid for its holders until they delete it.
    if (g_handle != nullptr && !eka::handle_stale(g_handle))
        return g_handle;
    g_handle = nullptr;

    char reply_name[kQueueNameBuf];
    eka_get_q_name(reply_name, sizeof reply_name, EKA_SLOT_REPLY, 0);

    LocalQueue agent;
    open_agent_queue(agent);
    if (agent.get() == -1)
        return nullptr;

    // One record for the request and its answer: every short command runs
    // this, and a second one would take its stack a page deeper.
    eka_msg msg = blank_msg(APP_HANDLE_REQUEST, -1);
    copy_text(msg.reply_queue, reply_name);
    const eka_msg &request = msg;
    eka_msg &response = msg;

    // A stale queue of our name (-1013) leaves no reply queue; the receive
    // below then fails and explains it.
    LocalQueue reply;
    const eka_mq_attr reply_attr{reply_name, kReplyQueueMaxMsg, static_cast<int64_t>(kMsgSize),
                                 O_RDONLY | O_CREAT | O_EXCL, kClientQueueMode};
    Offer offer = create_and_offer(reply, reply_attr, agent.get(), request);
    bool swept = false;
    if (offer.created == EKA_ERR_FAILED && eka::mq::out_of_room(errno)) {
        // Ended clients' leftovers may be what fills the budget.
        eka::sweep::remove_leftovers(agent.get(), kAgentQueueName, kChannelDir);
        swept = true;
        offer = create_and_offer(reply, reply_attr, agent.get(), request);
    }
    if (offer.created == EKA_ERR_FAILED) {
        eka::mq::report_create_failure();
        report("eka_gethandle :: client failed to create receive message queue %s errno %d\n",
               reply_name, errno);
        return nullptr;
    }
    if (offer.created == EKA_OK)
        reply.created_as(reply_name);

    // While the agent works on the request: the queue's lock and the sweep
    // of ended clients' leftovers, which then cost no time on a machine
    // with a processor to spare.
    RemainingSetUp remaining{agent.get(), offer.created == EKA_OK ? reply.get() : -1, swept};
    const eka::Meanwhile work{finish_set_up, &remaining};
    eka::ExchangeResult sent{eka::ExchangeResult::send_failed, EKA_ERR_FAILED};
    if (offer.sent == EKA_OK)
        sent = eka::await_answer(agent.get(), reply.get(), response, nullptr, nullptr, work);
    else if (offer.sent == EKA_ERR_TIMEOUT)
        sent = eka::exchange(agent.get(), reply.get(), request, response, nullptr, nullptr, work);
    // These three texts end without a line end; callers match them byte for
    // byte.
    if (sent.gone()) {
        eka::report_agent_gone("eka_gethandle");
        return nullptr;
    }
    if (sent.step == eka::ExchangeResult::send_failed) {
        report_text("eka_gethandle :: client failed to send handle request message");
        return nullptr;
    }
    if (!sent.ok()) {
        report_text("eka_gethandle :: client failed to receive eka handle message");
        return nullptr;
    }
    if (response.msg_type != APP_HANDLE_RESPONSE) {
        report_text("eka_gethandle :: Invalid message received by client");
        return nullptr;
    }

    auto *handle = static_cast<agent_handle *>(handle_blocks.take_zeroed());
    if (handle == nullptr) {
        // The misspelling and the blank after the line end are what callers
        // match.
        report("Insufficient memory. Failed to allocate client_hanle\n ");
        return nullptr;
    }
    for (queue_slot &slot : handle->slots) {
        slot.queue = -1;
        slot.client_id = -1;
    }
    // The agent's tag is taken as sent; the operations that need it check it.
    handle->tag = response.body.handle.tag;
    handle->agent_queue = agent.release();
    queue_slot &slot0 = handle->slots[EKA_SLOT_REPLY];
    slot0.queue = reply.release();
    slot0.client_id = response.client_id;
    copy_text(slot0.name, reply_name);
    handle->handle_id = response.body.handle.handle_id;
    handle->handle_extra = response.body.handle.handle_extra;
    std::memcpy(handle->agent_data, response.body.handle.agent_data, sizeof handle->agent_data);
    eka::track_handle(handle);
    g_handle = handle;
    return handle;
}

int eka_client_mq_create(agent_handle *handle, uint32_t index, eka_mq_attr *attr)
{
    if (handle == nullptr || attr == nullptr || index >= EKA_SLOT_COUNT)
        return EKA_ERR_FAILED;
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_client_mq_create");
        return EKA_ERR_FAILED;
    }
    queue_slot &slot = handle->slots[index];
    if (slot.queue != -1)
        return EKA_OK;
    if (!eka::has_agent_queue(*handle)) {
        report_line("invalid agent queue address ");
        return EKA_ERR_FAILED;
    }

    // Formed straight into the slot, which outlives the call: the caller
    // may print attr->name afterwards, also after a failure.
    eka_get_q_name(slot.name, kQueueNameBuf, index, handle->handle_id);
    attr->name = slot.name;

    int mqd = -1;
    if (eka_mq_create(&mqd, attr) == EKA_ERR_FAILED) {
        report("eka_client_mq_create :: client failed to create receive message queue %s errno %d\n",
               slot.name, errno);
        return EKA_ERR_FAILED;
    }
    // -1013 (a stale queue of that name) leaves the slot without a queue.
    slot.queue = mqd;
    return EKA_OK;
}

int eka_delete_handle(agent_handle *handle)
{
    if (handle == nullptr) {
        report_line("eka_delete_handle: Invalid handle");
        return EKA_ERR_FAILED;
    }
    // A stale handle's queues were removed when its agent was found gone:
    // nothing is sent to whatever agent runs now, the record is only freed.
    const eka::Watch watch{eka::agent_queue(*handle), handle};
    for (int index = 0; index < EKA_SLOT_COUNT && !eka::handle_stale(handle); ++index) {
        queue_slot &slot = handle->slots[index];
        if (slot.queue == -1)
            continue;
        eka_msg notice = blank_msg(kDeleteTypeBySlot[index], slot.client_id);
        notice.body.del.reserved = 0;
        const int sent = eka::send_watched(watch, eka::agent_queue(*handle), notice,
                                           &kDeleteNoticeTimeout);
        if (sent == eka::kAgentGone)
            break;
        // No line end after this one; callers match it byte for byte.
        if (sent != EKA_OK)
            report_text("eka_delete_handle :: failed to send queue delete message");
        if (eka_mq_close(eka::slot_queue(*handle, index)) != EKA_OK)
            report("eka_delete_handle: client failed to close msgQueue %p\n",
                   reinterpret_cast<void *>(static_cast<intptr_t>(slot.queue)));
        if (eka_mq_unlink(slot.name) != EKA_OK)
            report("eka_delete_handle: client failed to unlink msgQueue %s\n", slot.name);
        slot.queue = -1;
    }
    // Closes what a stale handle still holds.
    eka::untrack_handle(handle);
    if (eka::has_agent_queue(*handle))
        eka_mq_close(eka::agent_queue(*handle));
    if (handle == g_handle)
        g_handle = nullptr;
    handle_blocks.give_back(handle);
    return EKA_OK;
}

int eka_getinfo(agent_handle *handle, agent_info *info)
{
    if (!tagged(handle))
        return EKA_ERR_FAILED;
    if (info == nullptr) {
        report_line("eka_get_info: invalid info structure");
        return EKA_ERR_FAILED;
    }
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_getinfo");
        return EKA_ERR_FAILED;
    }
    const eka_msg request = blank_msg(APP_INFO_REQUEST, handle->slots[EKA_SLOT_REPLY].client_id);
    eka_msg reply;
    const eka::ExchangeResult sent = eka::exchange(*handle, request, reply);
    if (sent.gone()) {
        eka::report_agent_gone("eka_getinfo");
        return EKA_ERR_FAILED;
    }
    if (!sent.ok() || reply.msg_type != APP_INFO_RESPONSE) {
        report_line("eka_get_info: Failed to get info from the eka");
        return EKA_ERR_FAILED;
    }
    static_assert(sizeof info->values == sizeof reply.body.info);
    std::memcpy(info->values, reply.body.info, sizeof info->values);
    return EKA_OK;
}

int eka_restore_factory_software_image(agent_handle *handle)
{
    if (!tagged(handle))
        return EKA_ERR_FAILED;
    const eka::HandleCall call(handle);
    if (call.refused()) {
        eka::report_agent_gone("eka_restore_factory_software_image");
        return EKA_ERR_FAILED;
    }
    const eka_msg request =
        blank_msg(APP_RESTORE_FACTORY_REQUEST, handle->slots[EKA_SLOT_REPLY].client_id);
    eka_msg reply;
    const eka::ExchangeResult sent = eka::exchange(*handle, request, reply);
    if (sent.gone()) {
        eka::report_agent_gone("eka_restore_factory_software_image");
        return EKA_ERR_FAILED;
    }
    if (!sent.ok() ||
        reply.msg_type != APP_RESTORE_FACTORY_RESPONSE) {
        report_line("eka_sfr: script failed to reboot system");
        return EKA_ERR_FAILED;
    }
    // The agent does the work (and reboots); an accepted request still
    // reports -1000: callers rely on it.
    return EKA_ERR_FAILED;
}

int eka_handle_stale(const agent_handle *handle)
{
    if (handle == nullptr)
        return 0;
    if (eka::handle_stale(handle))
        return 1;
    // Not seen yet: look at the agent's queue now, so that a caller that
    // waits with the platform's queue calls can tell a departed agent.
    if (!eka::has_agent_queue(*handle))
        return 0;
    return eka::agent_gone(eka::Watch{eka::agent_queue(*handle), handle}) ? 1 : 0;
}

} // extern "C"
