// Message queues: thin wrappers over the POSIX queue calls that map the
// system's failures to result codes and explain them on standard output.
// Nothing is retried. The names of client queues are in names.cc.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/file.h>
#include <unistd.h>

#include "eka_platform.h"
#include "platform/cleanup.h"
#include "platform/mq.h"
#include "platform/deadline.h"
#include "platform/diagnostic.h"

namespace {

// The deadline of a time-out from now.
timespec deadline_from_now(const eka_timeval &timeout)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return eka::deadline_after(now, timeout);
}

// Prints a diagnostic without disturbing the errno that explains it, so
// callers may still report errno after the call.
template <typename... Args>
void report(const char *fmt, Args... args)
{
    eka::diagnostic::print(fmt, args...);
}

} // namespace

namespace eka::mq {

namespace {

// An exclusive creation is the only one that proves the queue is ours to
// remove.
bool exclusive(const eka_mq_attr &attr)
{
    return (attr.oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
}

} // namespace

void report_create_failure()
{
    report("Error: failed to create message queue. %s \n", std::strerror(errno));
}

int create_held(int *mqd, const eka_mq_attr *attr)
{
    if (mqd == nullptr)
        return EKA_ERR_FAILED;
    *mqd = -1;
    if (attr == nullptr || attr->name == nullptr)
        return EKA_ERR_FAILED;

    // Passed on every call; without O_CREAT the system ignores them.
    mq_attr sys{};
    sys.mq_flags = 0;
    sys.mq_maxmsg = attr->maxmsg;
    sys.mq_msgsize = attr->msgsize;
    const mqd_t q = mq_open(attr->name, attr->oflag, static_cast<mode_t>(attr->mode), &sys);
    *mqd = q;
    if (q == static_cast<mqd_t>(-1))
        return errno == EEXIST ? EKA_ERR_EXISTS : EKA_ERR_FAILED;
    return EKA_OK;
}

void lock_as_creator(int mqd) { flock(mqd, LOCK_SH); }

int create_quietly(int *mqd, const eka_mq_attr *attr)
{
    // A stop signal must not fall between making the queue and noting it.
    const bool ours = attr != nullptr && exclusive(*attr);
    int rc;
    {
        const eka::cleanup::StopSignalsHeld held(ours);
        rc = create_held(mqd, attr);
        if (rc == EKA_OK && ours)
            eka::cleanup::created_queue(attr->name);
    }
    if (rc == EKA_OK && ours)
        lock_as_creator(*mqd);
    return rc;
}

} // namespace eka::mq

extern "C" {

int eka_mq_create(int *mqd, const eka_mq_attr *attr)
{
    const int rc = eka::mq::create_quietly(mqd, attr);
    if (rc == EKA_ERR_FAILED && mqd != nullptr && attr != nullptr && attr->name != nullptr)
        eka::mq::report_create_failure();
    return rc;
}

int eka_mq_close(int mqd)
{
    if (mqd == -1)
        return EKA_ERR_FAILED;
    if (mq_close(mqd) != 0) {
        report("Error: failed to close message queue. %s \n", std::strerror(errno));
        return EKA_ERR_FAILED;
    }
    return EKA_OK;
}

int eka_mq_unlink(const char *name)
{
    if (name == nullptr)
        return EKA_ERR_FAILED;
    if (mq_unlink(name) != 0) {
        if (errno == ENOENT)
            eka::cleanup::removed_queue(name);
        report("Error: failed to unlink message queue. %s \n", std::strerror(errno));
        return EKA_ERR_FAILED;
    }
    eka::cleanup::removed_queue(name);
    return EKA_OK;
}

int eka_msg_send(int mqd, const void *msg, uint64_t len, uint32_t prio, const eka_timeval *timeout)
{
    const char *data = static_cast<const char *>(msg);
    int rc;
    if (timeout == nullptr) {
        rc = mq_send(mqd, data, len, prio);
    } else {
        const timespec deadline = deadline_from_now(*timeout);
        rc = mq_timedsend(mqd, data, len, prio, &deadline);
    }
    if (rc == 0)
        return EKA_OK;
    if (errno == ETIMEDOUT)
        return EKA_ERR_TIMEOUT;
    report("Error: failed to send message to Q %d . errno %s \n", mqd, std::strerror(errno));
    return EKA_ERR_FAILED;
}

int eka_msg_receive(int mqd, void *buf, uint64_t len, uint32_t *prio, const eka_timeval *timeout)
{
    char *data = static_cast<char *>(buf);
    unsigned int received_prio = 0;
    ssize_t n;
    if (timeout == nullptr) {
        n = mq_receive(mqd, data, len, &received_prio);
    } else {
        const timespec deadline = deadline_from_now(*timeout);
        n = mq_timedreceive(mqd, data, len, &received_prio, &deadline);
    }
    if (n >= 0) {
        // Callers read fixed offsets of a whole record: a shorter message
        // must not leave an earlier message's bytes behind it.
        std::memset(data + n, 0, len - static_cast<size_t>(n));
        if (prio != nullptr)
            *prio = received_prio;
        return EKA_OK;
    }
    if (errno == ETIMEDOUT)
        return EKA_ERR_TIMEOUT;
    report("Error: failed to receive message. %s \n", std::strerror(errno));
    return EKA_ERR_FAILED;
}

} // extern "C"
