#include "platform/liveness.h"

#include <cerrno>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/stat.h>

namespace eka {

bool queue_replaced(int mqd, const char *name)
{
    struct stat open_queue{};
    if (fstat(mqd, &open_queue) != 0)
        return false;
    // Write-only: a client may always write to the agent's queue; opening
    // it does not disturb what is queued there.
    const mqd_t now = mq_open(name, O_WRONLY | O_CLOEXEC);
    if (now == static_cast<mqd_t>(-1))
        return errno == ENOENT;
    struct stat named{};
    const bool same = fstat(now, &named) != 0 ||
                      (named.st_dev == open_queue.st_dev && named.st_ino == open_queue.st_ino);
    mq_close(now);
    return !same;
}

int wait_readable_for(int fd, const eka_timeval &timeout)
{
    // At most a day per call keeps the value an int; the callers' slices
    // are far shorter.
    constexpr int64_t kMaxMillis = 86'400'000;
    int64_t millis = timeout.sec > kMaxMillis / 1000 ? kMaxMillis
                                                     : timeout.sec * 1000 + (timeout.usec + 999) / 1000;
    if (millis < 0)
        millis = 0;
    if (millis > kMaxMillis)
        millis = kMaxMillis;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(millis));
    if (ready < 0)
        return -1;
    return ready > 0 ? 1 : 0;
}

} // namespace eka
