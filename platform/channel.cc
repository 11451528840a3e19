// Channels (named pipes through which the agent delivers late replies) and
// the small file helpers used by file transfer and the command line; the
// copy of a download is in file_copy.cc.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eka_platform.h"
#include "platform/cleanup.h"
#include "platform/channel_seam.h"
#include "platform/deadline.h"
#include "platform/diagnostic.h"

namespace {

constexpr mode_t kChannelMode = 0660;

// Interrupted closes repeated over the life of the process; never reset.
std::atomic<int> close_retries{0};

eka::seam::ChannelMadeHook channel_made_hook = nullptr;

// Opens a channel without following a final symbolic link and without
// blocking, and keeps it only when it is a FIFO (owned by the effective
// user when this process has just made it). The descriptor blocks again
// unless the caller asked for O_NONBLOCK. -1 with errno set otherwise.
int open_channel(const char *path, int flags, mode_t mode, bool made_here)
{
    const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st{};
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISFIFO(st.st_mode) || (made_here && st.st_uid != geteuid()))
        err = EPERM;
    else if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err == 0)
        return fd;
    close(fd);
    errno = err;
    return -1;
}

int64_t now_ns()
{
    return eka::monotonic_ns();
}

int64_t deadline_after(const eka_timeval &timeout)
{
    return eka::monotonic_deadline(now_ns(), timeout);
}

// Waits until fd is readable or the deadline passes: 1, 0 (time-out) or
// -1 (a failed wait, an interruption included).
int wait_readable(int fd, int64_t deadline)
{
    for (;;) {
        const int64_t now = now_ns();
        if (deadline <= now) // also for a deadline saturated at the far past
            return 0;
        const int64_t left = deadline - now;
        // A day per wait keeps the value valid for select().
        const int64_t slice = left < 86'400'000'000'000 ? left : 86'400'000'000'000;
        // Rounded up, so that a wait does not end just short of the deadline.
        const int64_t micros = (slice + 999) / 1000;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(micros / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int ready = select(fd + 1, &readable, nullptr, nullptr, &tv);
        if (ready < 0)
            return -1;
        if (ready > 0 && FD_ISSET(fd, &readable))
            return 1;
    }
}

// eka_read with a deadline for the whole record: the descriptor is read
// without blocking, and a record still incomplete at the deadline is
// dropped (the buffer reads as zero) and reported as a time-out.
int read_record_until(int fd, void *buf, uint64_t len, int64_t deadline)
{
    if (len == 0)
        return 0;
    std::memset(buf, 0, len);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    const bool switched = (flags & O_NONBLOCK) == 0;
    if (switched && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    auto *bytes = static_cast<char *>(buf);
    uint64_t got = 0;
    int result = 0;
    while (got < len) {
        const ssize_t n = read(fd, bytes + got, len - got);
        if (n > 0) {
            got += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) {
            eka::diagnostic::line("end of file ");
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            result = -1;
            break;
        }
        const int ready = wait_readable(fd, deadline);
        if (ready <= 0) {
            result = ready < 0 ? -1 : EKA_CHANNEL_TIMEOUT;
            break;
        }
    }
    if (switched) {
        const int saved = errno;
        fcntl(fd, F_SETFL, flags);
        errno = saved;
    }
    if (result == EKA_CHANNEL_TIMEOUT)
        std::memset(buf, 0, len); // nothing of a cut record is used
    return result != 0 ? result : static_cast<int>(got);
}

} // namespace

namespace eka::seam {

ChannelMadeHook set_channel_made_hook(ChannelMadeHook hook)
{
    const ChannelMadeHook previous = channel_made_hook;
    channel_made_hook = hook;
    return previous;
}

} // namespace eka::seam

extern "C" {

int eka_create_channel(const char *path, int *fd, int flags, uint32_t mode, int open_only)
{
    if (path == nullptr)
        return -1;
    if (open_only == 0) {
        if (access(path, F_OK) == 0) {
            errno = EEXIST; // callers print the error's text
            return EKA_ERR_EXISTS;
        }
        {
            // A stop signal must not fall between making it and noting it.
            const eka::cleanup::StopSignalsHeld held;
            if (mkfifo(path, kChannelMode) != 0)
                return EKA_ERR_FAILED;
            eka::cleanup::created_channel(path);
        }
        if (channel_made_hook != nullptr)
            channel_made_hook(path);
    }
    // The path is predictable: whatever is there by now is checked, not trusted.
    const int opened = open_channel(path, flags, static_cast<mode_t>(mode), open_only == 0);
    *fd = opened;
    return opened < 0 ? EKA_ERR_FAILED : EKA_OK;
}

int eka_channel_read(void *buf, uint64_t len, const eka_timeval *timeout, int fd)
{
    // select() cannot watch a descriptor outside its fixed set.
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
    // The caller's time-out bounds the whole record, not only its first
    // byte: a writer that stops half-way must not hold the caller.
    const int64_t deadline = timeout != nullptr ? deadline_after(*timeout) : 0;
    // A local copy: select() may change it, the caller's stays as it is.
    timeval local{};
    timeval *wait = nullptr;
    if (timeout != nullptr) {
        local.tv_sec = static_cast<time_t>(timeout->sec);
        local.tv_usec = static_cast<suseconds_t>(timeout->usec);
        wait = &local;
    }
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        int ready = select(fd + 1, &readable, nullptr, nullptr, wait);
        if (ready < 0)
            return -1;
        if (ready == 0)
            return EKA_CHANNEL_TIMEOUT;
        if (FD_ISSET(fd, &readable))
            return timeout != nullptr ? read_record_until(fd, buf, len, deadline)
                                      : eka_read(fd, buf, len);
    }
}

int eka_read(int fd, void *buf, uint64_t len)
{
    if (len == 0)
        return 0;
    std::memset(buf, 0, len);
    auto *bytes = static_cast<char *>(buf);
    uint64_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, bytes + got, len - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            eka::diagnostic::line("end of file ");
            break;
        }
        got += static_cast<uint64_t>(n);
    }
    return static_cast<int>(got);
}

int eka_channel_write(int fd, const void *data, int32_t len)
{
    if (len < 0)
        return -1;
    const auto *bytes = static_cast<const char *>(data);
    int32_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, bytes + done, static_cast<size_t>(len - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<int32_t>(n);
    }
    return 0;
}

int eka_channel_close(int fd)
{
    for (;;) {
        if (close(fd) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        if (close_retries.fetch_add(1) > 2)
            return -1;
    }
}

int eka_unlink_channel(const char *path)
{
    const int rc = unlink(path);
    if (rc == 0 || errno == ENOENT)
        eka::cleanup::removed_channel(path);
    return rc;
}

char *eka_encode_abs_file_path(char *dst, const char *dir, uint64_t dir_size, const char *name,
                               uint64_t name_size)
{
    if (dst == nullptr)
        return nullptr;
    // Sizes below 2 keep nothing of their part; the separator is always there.
    std::size_t dir_len = dir ? strnlen(dir, dir_size > 0 ? dir_size - 1 : 0) : 0;
    std::size_t name_len = name ? strnlen(name, name_size > 1 ? name_size - 2 : 0) : 0;
    if (dir_len > 0)
        std::memmove(dst, dir, dir_len);
    dst[dir_len] = '/';
    if (name_len > 0)
        std::memmove(dst + dir_len + 1, name, name_len);
    dst[dir_len + 1 + name_len] = '\0';
    return dst;
}

int eka_stat(const char *path, int32_t mode)
{
    if (path == nullptr)
        return -1;
    mode_t required = 0;
    if (mode & EKA_STAT_OWNER_READ)
        required |= S_IRUSR;
    if (mode & EKA_STAT_OWNER_WRITE)
        required |= S_IWUSR;
    if (mode & EKA_STAT_DIRECTORY)
        required |= S_IFDIR;
    struct stat st{};
    if (stat(path, &st) != 0)
        return -1;
    if (mode == EKA_STAT_EXISTS)
        return 0;
    return (st.st_mode & required) == required ? 0 : -1;
}

} // extern "C"
