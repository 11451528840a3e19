// Channels (named pipes through which the agent delivers late replies) and
// the file helpers used by file transfer and the command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eka_platform.h"
#include "platform/cleanup.h"

namespace {

constexpr mode_t kChannelMode = 0660;
constexpr mode_t kCopyMode = 0660;
constexpr std::size_t kCopyBlock = 512;

// Interrupted closes repeated over the life of the process; never reset.
int close_retries = 0;

// True when path names the file already open as fd (another name for it).
bool names_open_file(const char *path, int fd)
{
    struct stat a{}, b{};
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

extern "C" {

int eka_create_channel(const char *path, int *fd, int flags, uint32_t mode, int open_only)
{
    if (path == nullptr)
        return -1;
    if (open_only == 0) {
        if (access(path, F_OK) == 0)
            return EKA_ERR_EXISTS;
        if (mkfifo(path, kChannelMode) != 0)
            return EKA_ERR_FAILED;
        eka::cleanup::created_channel(path);
    }
    int opened = open(path, flags, static_cast<mode_t>(mode));
    *fd = opened;
    return opened < 0 ? EKA_ERR_FAILED : EKA_OK;
}

int eka_channel_read(void *buf, uint64_t len, const eka_timeval *timeout, int fd)
{
    // select() cannot watch a descriptor outside its fixed set.
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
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
            return eka_read(fd, buf, len);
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
            puts("end of file ");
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
        if (close_retries++ > 2)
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

int eka_file_copy(const char *dst, const char *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    if (std::strcmp(dst, src) == 0)
        return 0;
    int in = open(src, O_RDONLY);
    if (in < 0)
        return -1;
    // Another name for the source ("/tmp//a" for "/tmp/a") would be emptied
    // by the truncating open below and lose the file: treat it as equal.
    if (names_open_file(dst, in)) {
        eka_channel_close(in);
        return 0;
    }
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC, kCopyMode);
    if (out < 0) {
        eka_channel_close(in);
        return -1;
    }
    auto finish = [in, out](int result) {
        eka_channel_close(in);
        eka_channel_close(out);
        return result;
    };
    char block[kCopyBlock];
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n == 0)
            return finish(0);
        if (n < 0) {
            puts("failed  to read why");
            return finish(-1);
        }
        if (write(out, block, static_cast<size_t>(n)) != n) {
            int err = errno;
            printf("failed to write error: %s %d \n", strerror(err), err);
            return finish(-1);
        }
    }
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
