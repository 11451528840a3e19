#include "agent/channel.h"

#include <cstring>
#include <fcntl.h>

#include "agent/report.h"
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

void Channel::remove()
{
    if (fd_ < 0)
        return;
    if (eka_channel_close(fd_) == 0)
        eka_unlink_channel(path_);
    fd_ = -1;
}

} // namespace eka
