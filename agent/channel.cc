#include "agent/channel.h"

#include <cstring>
#include <fcntl.h>

#include "agent/report.h"
#include "platform/liveness.h"
#include "platform/sweep.h"
#include "eka_platform.h"

namespace eka {

bool Channel::name_for(const char *name)
{
    if (name == nullptr)
        return eka_get_channel_name(path_, sizeof path_, wire::kChannelDir, 0, nullptr) != nullptr;
    // No more of the name than the path buffer can hold is ever used.
    char safe[wire::kChannelPathBuf];
    const std::size_t len = strnlen(name, sizeof safe - 1);
    for (std::size_t i = 0; i < len; ++i)
        safe[i] = name[i] == '/' ? '_' : name[i];
    safe[len] = '\0';
    return eka_get_channel_name(path_, sizeof path_, wire::kChannelDir, 0, safe) != nullptr;
}

int Channel::create()
{
    // eka_create_channel stores a descriptor only once it has made the FIFO.
    constexpr int kNotStored = -2;
    // Short commands list only the queues; a channel's maker looks at the
    // channels of ended clients too.
    eka::sweep::remove_leftover_channels(wire::kChannelDir);
    int fd = kNotStored;
    const int rc = eka_create_channel(path_, &fd, O_RDWR, wire::kChannelMode, 0);
    if (rc == EKA_OK) {
        fd_ = fd;
    } else if (fd == -1) {
        // The FIFO was made but not opened: it is ours to remove.
        const ErrnoKeeper keep;
        eka_unlink_channel(path_);
    }
    return rc;
}

void Channel::copy_path_to(char (&field)[wire::kChannelPathBuf]) const
{
    std::memcpy(field, path_, sizeof field);
}

int Channel::read(void *record, std::size_t size, const eka_timeval *timeout)
{
    std::memset(record, 0, size);
    const int got = eka_channel_read(record, size, timeout, fd_);
    if (got < 0) // nothing trustworthy arrived
        std::memset(record, 0, size);
    return got;
}

int Channel::read_watched(void *record, std::size_t size, const eka_timeval *timeout,
                          const Watch &watch)
{
    // A negative time-out is the channel layer's to judge (the wait fails).
    if (timeout != nullptr && (timeout->sec < 0 || timeout->usec < 0))
        return read(record, size, timeout);
    std::memset(record, 0, size);
    const int64_t deadline = deadline_after(timeout);
    for (;;) {
        const int ready = wait_readable_for(fd_, next_slice(deadline));
        if (ready < 0)
            return -1;
        if (ready > 0)
            break;
        if (monotonic_now() >= deadline)
            return EKA_CHANNEL_TIMEOUT;
        if (agent_gone(watch))
            return kAgentGone;
    }
    // The record has begun to come: what is left of the caller's time-out
    // bounds the rest of it.
    if (timeout == nullptr)
        return read(record, size, nullptr);
    const int64_t left = deadline - monotonic_now();
    const eka_timeval rest{left > 0 ? left / 1'000'000'000 : 0,
                           left > 0 ? (left % 1'000'000'000) / 1000 : 0};
    return read(record, size, &rest);
}

void Channel::remove()
{
    if (fd_ < 0)
        return;
    if (eka_channel_close(fd_) == 0)
        eka_unlink_channel(path_);
    fd_ = -1;
}

} // namespace eka
