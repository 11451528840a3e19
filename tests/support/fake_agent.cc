/*
 * Acts as the agent on its request queue from a background thread. loop() receives each message,
 * records it and any reply queue name it carries under mu_, wakes waiters on cv_, and then passes
 * the message to the scripted responder or to default_respond(). The responder runs outside the
 * lock, because replying reads the slot names, which take mu_ again. The destructor stops the
 * thread by setting stopping_ and then sending a throwaway message, so the flag must be set before
 * the send.
 */
#include "support/fake_agent.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

namespace testsupport {

using namespace eka::wire;

FakeAgent::FakeAgent(Responder responder) : responder_(std::move(responder))
{
    mq_attr attr{};
    attr.mq_maxmsg = kAgentQueueMaxMsg;
    attr.mq_msgsize = kMsgSize;
    // Removes a queue left from an earlier run so that the exclusive create can succeed; if the
    // create still fails, no thread starts and the destructor does nothing.
    mq_unlink(kAgentQueueName);
    queue_ = mq_open(kAgentQueueName, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (queue_ >= 0)
        thread_ = std::thread([this] { loop(); });
}

FakeAgent::~FakeAgent()
{
    if (queue_ >= 0) {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        // Wake the thread with a message of a type nobody uses.
        eka_msg stop = make(-1);
        // The receive in loop() wakes on this message, sees stopping_ and returns before recording
        // it, so join() cannot hang on an empty queue.
        mq_send(queue_, reinterpret_cast<const char *>(&stop), sizeof stop, 0);
        thread_.join();
        mq_close(queue_);
        mq_unlink(kAgentQueueName);
    }
}

void FakeAgent::set_responder(Responder responder)
{
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
}

eka_msg FakeAgent::make(int32_t type)
{
    eka_msg m;
    // Padding is zeroed too, so every byte sent is defined.
    std::memset(&m, 0, sizeof m);
    m.msg_type = type;
    return m;
}

void FakeAgent::loop()
{
    for (;;) {
        eka_msg m;
        ssize_t n = mq_receive(queue_, reinterpret_cast<char *>(&m), sizeof m, nullptr);
        // Any error other than EINTR ends the thread.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        Responder responder;
        {
            std::lock_guard lock(mu_);
            if (stopping_)
                return;
            // The name is bounded by the field size, so a reply_queue without a terminator is not
            // read past its end.
            if (m.msg_type == APP_HANDLE_REQUEST)
                slot0_.assign(m.reply_queue, strnlen(m.reply_queue, sizeof m.reply_queue));
            if (m.msg_type == APP_ACTION_REGISTRATION_REQUEST)
                slot1_.assign(m.reply_queue, strnlen(m.reply_queue, sizeof m.reply_queue));
            received_.push_back(m);
            // The responder is copied under the lock, so set_responder() may swap it while a call
            // is running.
            responder = responder_;
        }
        cv_.notify_all();
        if (responder)
            responder(m, *this);
        else
            default_respond(m);
    }
}

// Types without a case, such as delete and done notices, get no reply.
void FakeAgent::default_respond(const eka_msg &req)
{
    eka_msg r = make(0);
    switch (req.msg_type) {
    case APP_HANDLE_REQUEST:
        r.msg_type = APP_HANDLE_RESPONSE;
        r.client_id = kSlot0ClientId;
        r.body.handle.tag = EKA_AGENT_HANDLE_TAG;
        r.body.handle.handle_id = kHandleId;
        r.body.handle.handle_extra = kHandleExtra;
        // agent_data gets the values 1000 to 1003.
        for (int i = 0; i < 4; ++i)
            r.body.handle.agent_data[i] = 1000 + i;
        reply_slot0(r);
        break;
    case APP_INFO_REQUEST:
        r.msg_type = APP_INFO_RESPONSE;
        for (int i = 0; i < 4; ++i)
            r.body.info[i] = i + 1;
        reply_slot0(r);
        break;
    case APP_RESTORE_FACTORY_REQUEST:
        r.msg_type = APP_RESTORE_FACTORY_RESPONSE;
        reply_slot0(r);
        break;
    case APP_STATUS_REQUEST:
        r.msg_type = APP_STATUS_RESPONSE;
        std::strcpy(r.body.status_text, "agent ok");
        reply_slot0(r);
        break;
    case APP_TM_POST_DATA_REQUEST:
    case APP_TM_POST_ALARM_REQUEST:
    case APP_TM_POST_EVENT_REQUEST:
        r.msg_type = APP_TM_POST_RESPONSE;
        r.body.post.status = 0;
        reply_slot0(r);
        break;
    case APP_ACTION_REGISTRATION_REQUEST:
        r.msg_type = APP_ACTION_REGISTRATION_RESPONSE;
        r.client_id = kSlot1ClientId;
        reply_slot1(r);
        break;
    case APP_ACTION_UNREGISTRATION_REQUEST:
        r.msg_type = APP_ACTION_UNREGISTRATION_RESPONSE;
        reply_slot1(r);
        break;
    default:
        break;
    }
}

void FakeAgent::send_to(const std::string &queue_name, const eka_msg &msg)
{
    // The queue is opened for each message; if it does not exist, the message is dropped silently.
    mqd_t q = mq_open(queue_name.c_str(), O_WRONLY);
    if (q < 0)
        return;
    mq_send(q, reinterpret_cast<const char *>(&msg), sizeof msg, 0);
    mq_close(q);
}

void FakeAgent::reply_slot0(const eka_msg &msg) { send_to(slot0_name(), msg); }
void FakeAgent::reply_slot1(const eka_msg &msg) { send_to(slot1_name(), msg); }

bool FakeAgent::write_channel(const std::string &path, const void *data, size_t len)
{
    // Opening a FIFO write-only blocks until the client opens it for reading.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    // After a short write the loop continues from where it stopped; an error or a zero-byte write
    // closes the descriptor and returns false.
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

std::vector<eka_msg> FakeAgent::received() const
{
    std::lock_guard lock(mu_);
    return received_;
}

std::vector<eka_msg> FakeAgent::received_of(int32_t type) const
{
    std::lock_guard lock(mu_);
    std::vector<eka_msg> out;
    for (const eka_msg &m : received_)
        if (m.msg_type == type)
            out.push_back(m);
    return out;
}

bool FakeAgent::wait_for(size_t count, int timeout_ms) const
{
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wakeups and decides the result at timeout.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return received_.size() >= count; });
}

std::string FakeAgent::slot0_name() const
{
    std::lock_guard lock(mu_);
    return slot0_;
}

std::string FakeAgent::slot1_name() const
{
    std::lock_guard lock(mu_);
    return slot1_;
}

} // namespace testsupport
