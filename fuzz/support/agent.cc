#include "support/agent.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <mutex>
#include <pthread.h>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fuzz {

using namespace eka::wire;

namespace {

// Handed out by the well-behaved answers.
constexpr int64_t kSlot0ClientId = 100;
constexpr int64_t kSlot1ClientId = 101;
constexpr int32_t kHandleId = 7;
constexpr int32_t kHandleExtra = 9;
constexpr int32_t kSubscriptionId = 3;
constexpr int32_t kTransferId = 4;

// Sent by settle() behind every request so far; no client uses it.
constexpr int32_t kSettleMarker = -77;

// State shared between the thread and the target. Plain storage: the
// thread allocates nothing while a target runs (libFuzzer counts mallocs).
struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Script script;
    bool armed = false;
    bool invoke_on_register = false;
    unsigned settled = 0; // settle markers handled
};

Shared &shared()
{
    static Shared *s = new Shared; // lives as long as the thread
    return *s;
}

// Only the thread touches these: the client queues as the requests name them.
char slot0_name[sizeof(eka_msg{}.reply_queue) + 1];
char slot1_name[sizeof(eka_msg{}.reply_queue) + 1];

void remember(char (&dst)[sizeof slot0_name], const char (&src)[sizeof(eka_msg{}.reply_queue)])
{
    const std::size_t n = strnlen(src, sizeof src);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void remove_agent_queue() { mq_unlink(kAgentQueueName); }

// A data object as a well-behaved agent reports a change: the text "v".
tm_channel_record default_tm_record()
{
    tm_channel_record rec;
    std::memset(&rec, 0, sizeof rec);
    rec.object.hdr.tag = EKA_TM_OBJECT_TAG;
    rec.object.hdr.kind = EKA_TM_DATA;
    std::strcpy(rec.object.hdr.name, "item");
    rec.object.hdr.priority = 1;
    std::strcpy(rec.object.text_value, "v");
    rec.object.desc.datatype = EKA_TM_STRING;
    return rec;
}

} // namespace

bool Script::add_reply(const void *bytes, std::size_t length)
{
    if (reply_count == kMaxReplies)
        return false;
    if (length > kMsgSize)
        length = kMsgSize;
    if (length > 0)
        std::memcpy(replies[reply_count], bytes, length);
    lengths[reply_count++] = length;
    return true;
}

void Script::set_record(const void *bytes, std::size_t length)
{
    if (length > sizeof record)
        length = sizeof record;
    if (length > 0)
        std::memcpy(record, bytes, length);
    record_length = length;
}

bool send_to(const char *queue_name, const void *bytes, std::size_t length)
{
    const mqd_t q = mq_open(queue_name, O_WRONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return false;
    const bool sent = mq_send(q, static_cast<const char *>(bytes), length, 0) == 0;
    mq_close(q);
    return sent;
}

eka_msg Agent::make(int32_t type)
{
    eka_msg m;
    std::memset(&m, 0, sizeof m);
    m.msg_type = type;
    return m;
}

Agent &Agent::get()
{
    static Agent *agent = new Agent; // never destroyed: the thread runs until exit
    return *agent;
}

Agent::Agent()
{
    mq_attr attr{};
    attr.mq_maxmsg = kAgentQueueMaxMsg;
    attr.mq_msgsize = kMsgSize;
    queue_ = mq_open(kAgentQueueName, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (queue_ == -1) {
        std::fprintf(stderr, "fuzz agent: cannot create %s: %s (run inside tests/hermetic.sh)\n",
                     kAgentQueueName, std::strerror(errno));
        std::exit(1);
    }
    std::atexit(remove_agent_queue);
    shared(); // before the thread, so both see the same one
    std::thread([this] { loop(); }).detach();
}

void Agent::arm(const Script &script)
{
    Shared &s = shared();
    std::lock_guard lock(s.mu);
    std::memcpy(&s.script, &script, sizeof script);
    s.armed = true;
}

void Agent::settle()
{
    Shared &s = shared();
    unsigned target;
    {
        std::lock_guard lock(s.mu);
        target = s.settled + 1;
    }
    // Queued behind everything the client sent, so handled after it.
    const eka_msg marker = make(kSettleMarker);
    while (mq_send(queue_, reinterpret_cast<const char *>(&marker), sizeof marker, 0) != 0)
        if (errno != EINTR)
            std::abort();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.settled >= target; });
    s.armed = false;
}

void Agent::set_invoke_on_register(bool on)
{
    Shared &s = shared();
    std::lock_guard lock(s.mu);
    s.invoke_on_register = on;
}

void Agent::loop()
{
    // A client that gave up closes its channel: writing there must fail
    // with EPIPE, not end the process with SIGPIPE. Blocked in this thread
    // only, where the write raises it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    Shared &s = shared();
    // Static: a script is large, and this thread is the only reader.
    static Script script;
    for (;;) {
        eka_msg request;
        const ssize_t n = mq_receive(queue_, reinterpret_cast<char *>(&request), sizeof request,
                                     nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::abort();
        }
        if (static_cast<std::size_t>(n) < sizeof request)
            std::memset(reinterpret_cast<char *>(&request) + n, 0, sizeof request - n);

        if (request.msg_type == kSettleMarker) {
            std::lock_guard lock(s.mu);
            ++s.settled;
            s.cv.notify_all();
            continue;
        }
        if (request.msg_type == APP_HANDLE_REQUEST)
            remember(slot0_name, request.reply_queue);
        if (request.msg_type == APP_ACTION_REGISTRATION_REQUEST)
            remember(slot1_name, request.reply_queue);

        bool scripted = false;
        {
            std::lock_guard lock(s.mu);
            if (s.armed && s.script.request_type == request.msg_type) {
                std::memcpy(&script, &s.script, sizeof script);
                s.armed = false;
                scripted = true;
            }
        }
        if (scripted)
            play(request, script);
        else
            answer(request);
    }
}

const char *Agent::reply_queue_for(const eka_msg &request) const
{
    switch (request.msg_type) {
    case APP_HANDLE_REQUEST:
        return slot0_name;
    case APP_ACTION_REGISTRATION_REQUEST:
    case APP_ACTION_UNREGISTRATION_REQUEST:
        return slot1_name;
    default:
        return slot0_name;
    }
}

void Agent::write_channel(const eka_msg &request, const void *record, std::size_t length)
{
    const char *field;
    std::size_t size;
    if (request.msg_type == APP_TM_SUBSCRIBE_REQUEST) {
        field = request.body.tm_sub.channel_path;
        size = sizeof request.body.tm_sub.channel_path;
    } else if (request.msg_type == APP_FILE_SUBSCRIBE_REQUEST) {
        field = request.body.file_sub.channel_path;
        size = sizeof request.body.file_sub.channel_path;
    } else {
        return;
    }
    char path[kChannelPathBuf + 1];
    const std::size_t n = strnlen(field, size);
    std::memcpy(path, field, n);
    path[n] = '\0';
    // Only the client's own FIFO, never whatever else the name leads to.
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // One write below PIPE_BUF: the record arrives whole or not at all.
        if (write(fd, record, length) < 0 && errno == EPIPE) {
            // Take the SIGPIPE that the write left pending on this thread.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
    }
    close(fd);
}

void Agent::write_default_record(const eka_msg &request)
{
    if (request.msg_type == APP_TM_SUBSCRIBE_REQUEST) {
        const tm_channel_record record = default_tm_record();
        write_channel(request, &record, sizeof record);
    } else if (request.msg_type == APP_FILE_SUBSCRIBE_REQUEST) {
        // Names no source: a download with a directory copies nothing.
        file_channel_record record;
        std::memset(&record, 0, sizeof record);
        write_channel(request, &record, sizeof record);
    }
}

void Agent::play(const eka_msg &request, const Script &script)
{
    // The record is there before the reply that announces it, so no wait
    // on the channel ever runs into its time-out.
    if (script.record_length > 0)
        write_channel(request, script.record, script.record_length);
    else
        write_default_record(request);
    const char *queue = reply_queue_for(request);
    for (int i = 0; i < script.reply_count; ++i) {
        uint8_t reply[kMsgSize];
        const std::size_t length = script.lengths[i];
        std::memcpy(reply, script.replies[i], length);
        if (script.return_callback && length >= offsetof(eka_msg, body.action.callback) + 8) {
            int32_t type;
            std::memcpy(&type, reply, sizeof type);
            if (type == APP_ACTION_EXECUTE_REQUEST)
                std::memcpy(reply + offsetof(eka_msg, body.action.callback),
                            &request.body.action.callback, sizeof request.body.action.callback);
        }
        send_to(queue, reply, length);
    }
}

void Agent::answer(const eka_msg &request)
{
    eka_msg r = make(0);
    switch (request.msg_type) {
    case APP_HANDLE_REQUEST:
        r.msg_type = APP_HANDLE_RESPONSE;
        r.client_id = kSlot0ClientId;
        r.body.handle.tag = EKA_AGENT_HANDLE_TAG;
        r.body.handle.handle_id = kHandleId;
        r.body.handle.handle_extra = kHandleExtra;
        break;
    case APP_TM_POST_DATA_REQUEST:
    case APP_TM_POST_ALARM_REQUEST:
    case APP_TM_POST_EVENT_REQUEST:
        r.msg_type = APP_TM_POST_RESPONSE;
        break;
    case APP_INFO_REQUEST:
        r.msg_type = APP_INFO_RESPONSE;
        for (int i = 0; i < 4; ++i)
            r.body.info[i] = i + 1;
        break;
    case APP_ACTION_REGISTRATION_REQUEST:
        r.msg_type = APP_ACTION_REGISTRATION_RESPONSE;
        r.client_id = kSlot1ClientId;
        break;
    case APP_ACTION_UNREGISTRATION_REQUEST:
        r.msg_type = APP_ACTION_UNREGISTRATION_RESPONSE;
        break;
    case APP_TM_SUBSCRIBE_REQUEST:
        write_default_record(request);
        r.msg_type = APP_TM_SUBSCRIBE_RESPONSE;
        r.body.tm_sub.subscription_id = kSubscriptionId;
        break;
    case APP_FILE_SUBSCRIBE_REQUEST:
        write_default_record(request);
        r.msg_type = APP_FILE_SUBSCRIBE_RESPONSE;
        r.body.file_sub.transfer_id = kTransferId;
        break;
    case APP_RESTORE_FACTORY_REQUEST:
        r.msg_type = APP_RESTORE_FACTORY_RESPONSE;
        break;
    case APP_STATUS_REQUEST:
        r.msg_type = APP_STATUS_RESPONSE;
        std::strcpy(r.body.status_text, "agent ok");
        break;
    default:
        return; // notices get no answer
    }
    const char *queue = reply_queue_for(request);
    send_to(queue, &r, sizeof r);

    if (request.msg_type == APP_ACTION_REGISTRATION_REQUEST) {
        bool invoke;
        {
            std::lock_guard lock(shared().mu);
            invoke = shared().invoke_on_register;
        }
        if (invoke) {
            eka_msg call = make(APP_ACTION_EXECUTE_REQUEST);
            std::memcpy(call.body.action.app_name, request.body.action.app_name,
                        sizeof call.body.action.app_name);
            std::strcpy(call.body.action.arguments, "arg");
            call.body.action.callback = request.body.action.callback;
            send_to(queue, &call, sizeof call);
        }
    }
}

} // namespace fuzz
