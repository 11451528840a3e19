// The file copy of a download: the copy is written where no one sees it and
// replaces its destination only once complete. It goes first to a file
// without a name (O_TMPFILE) in the destination's directory, so that a
// process killed half-way leaves nothing behind; it gets a temporary name
// (linkat through /proc/self/fd) only when complete, and is then renamed
// over the destination. Where the file system refuses a file without a
// name, or the name cannot be given (no /proc), the copy goes to a hidden
// named file beside the destination instead, recorded so that a stop
// signal removes it.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eka_platform.h"
#include "platform/cleanup.h"
#include "platform/diagnostic.h"
#include "platform/file_copy.h"

namespace {

using eka::cleanup::StopSignalsHeld;
using eka::seam::CopyStep;

constexpr mode_t kCopyMode = 0660;
// The plain copy's block: large enough that the copy costs about what
// cp(1) costs; taken from the heap, with a small stack block as fallback.
constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr std::size_t kFallbackCopyBlock = 512;
// One in-kernel copy call moves at most this much.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;

// Names tried for temporary copies by this process; only varies them.
std::atomic<unsigned> temp_names{0};

int create_nameless(const char *dir, mode_t mode)
{
#ifdef O_TMPFILE
    return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#else
    (void)dir;
    (void)mode;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Linking the descriptor itself (AT_EMPTY_PATH) needs a capability; the
// link in /proc does not.
int link_nameless(int fd, const char *path)
{
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

constexpr eka::seam::NamelessFileCalls kRealCalls{create_nameless, link_nameless};
eka::seam::NamelessFileCalls nameless = kRealCalls;
eka::seam::CopyStepHook step_hook = nullptr;

void reached(CopyStep step)
{
    if (step_hook != nullptr)
        step_hook(step);
}

// True when path names the file already open as fd (another name for it).
bool names_open_file(const char *path, int fd)
{
    struct stat a{}, b{};
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Opens the source of a copy: a regular file only, never through a final
// symbolic link, and without blocking on a FIFO or a device.
int open_copy_source(const char *src, struct stat *st)
{
    const int fd = open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int err = 0;
    if (fstat(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode))
        err = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    if (err == 0)
        return fd;
    close(fd);
    errno = err;
    return -1;
}

// Closes fd keeping errno, for the failure paths.
void close_quietly(int fd)
{
    const int err = errno;
    eka_channel_close(fd);
    errno = err;
}

// Writes all of the block; false with errno set when the file takes no more.
bool write_all(int out, const char *data, std::size_t len)
{
    while (len > 0) {
        const ssize_t n = write(out, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the source from its current offset to its end. The size seen at
// the open is copied in the kernel; the plain read/write loop then takes
// whatever is left (all of it where the kernel copy is not possible, and
// the reports of read and write failures).
bool copy_contents(int in, int out, off_t size, CopyStep piece)
{
    for (off_t copied = 0; copied < size;) {
        const std::size_t want = static_cast<std::size_t>(size - copied) < kKernelCopyChunk
                                     ? static_cast<std::size_t>(size - copied)
                                     : kKernelCopyChunk;
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
        if (n <= 0)
            break;
        copied += n;
        reached(piece);
    }
    char *heap = static_cast<char *>(std::malloc(kCopyBlock));
    char small[kFallbackCopyBlock];
    char *block = heap != nullptr ? heap : small;
    const std::size_t block_size = heap != nullptr ? kCopyBlock : sizeof small;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, block, block_size);
        if (n == 0)
            break;
        if (n < 0) {
            const int err = errno;
            eka::diagnostic::line("failed  to read why");
            errno = err;
            ok = false;
            break;
        }
        if (!write_all(out, block, static_cast<std::size_t>(n))) {
            const int err = errno;
            eka::diagnostic::print("failed to write error: %s %d \n", strerror(err), err);
            errno = err;
            ok = false;
            break;
        }
        reached(piece);
    }
    std::free(heap);
    return ok;
}

// What a copy that replaces a regular file takes over from it, set on the
// copy before its content is written: the owner and group where this
// process may give them (root may; anyone may keep a group of their own),
// then the permission bits (after the owner: a change of owner clears
// set-id bits). Set-id and sticky bits are kept only along with both owner
// and group, and are set again after the content (a write by anyone but
// root clears them). Without a file to replace, the copy keeps the mode it
// was created with.
class KeptAttributes {
public:
    explicit KeptAttributes(const struct stat *old) : old_(old) {}

    bool before_content(int fd)
    {
        if (old_ == nullptr)
            return true;
        struct stat now{};
        if (fstat(fd, &now) != 0)
            return false;
        if (now.st_uid != old_->st_uid || now.st_gid != old_->st_gid) {
            const bool both = fchown(fd, old_->st_uid, old_->st_gid) == 0;
            if (!both && now.st_gid != old_->st_gid && fchown(fd, static_cast<uid_t>(-1), old_->st_gid) != 0) {
                // Neither: the copy keeps this process's owner and group.
            }
            if (fstat(fd, &now) != 0)
                return false;
        }
        special_ = now.st_uid == old_->st_uid && now.st_gid == old_->st_gid ? old_->st_mode & 07000 : 0;
        return fchmod(fd, old_->st_mode & 0777) == 0;
    }

    bool after_content(int fd) const
    {
        return special_ == 0 || fchmod(fd, (old_->st_mode & 0777) | special_) == 0;
    }

private:
    const struct stat *old_;
    mode_t special_ = 0;
};

// The destination split into the directory that receives the copy ("." for
// a bare name) and the name.
struct Destination {
    char dir[PATH_MAX];
    const char *path;
    const char *base;
    std::size_t dir_len; // of the directory part of path, final '/' included
};

bool split_destination(const char *dst, Destination *d)
{
    const char *slash = std::strrchr(dst, '/');
    d->path = dst;
    d->dir_len = slash != nullptr ? static_cast<std::size_t>(slash - dst) + 1 : 0;
    d->base = dst + d->dir_len;
    if (*d->base == '\0') {
        errno = EISDIR;
        return false;
    }
    if (d->dir_len >= sizeof d->dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (d->dir_len == 0) {
        std::strcpy(d->dir, ".");
    } else {
        std::memcpy(d->dir, dst, d->dir_len);
        d->dir[d->dir_len] = '\0';
    }
    return true;
}

// Makes the copy's hidden temporary name beside the destination,
// "<dir>/.<name>.part-<pid>-<random>", stored in temp: make(name) creates
// the file under that name (-1 with EEXIST when it is taken: another name
// is tried). The name is recorded for a stop signal in the same breath.
// make's result, or -1 with errno set.
template <typename Make>
int make_temp_name(const Destination &d, char *temp, std::size_t size, Make make)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 64-bit on every architecture (a 32-bit long cannot shift by 32).
    uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        mix = mix * 6364136223846793005ULL + 1442695040888963407ULL + ++temp_names;
        const int n = std::snprintf(temp, size, "%.*s.%.64s.part-%x-%08x", static_cast<int>(d.dir_len),
                                    d.path, d.base, static_cast<unsigned>(getpid()),
                                    static_cast<unsigned>(mix >> 32));
        if (n < 0 || static_cast<std::size_t>(n) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const StopSignalsHeld held;
        const int result = make(temp);
        if (result >= 0) {
            eka::cleanup::created_file(temp);
            return result;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

void drop_temp(const char *temp)
{
    const int err = errno;
    const StopSignalsHeld held;
    unlink(temp);
    eka::cleanup::removed_file(temp);
    errno = err;
}

// Closes the complete named copy and renames it over the destination; the
// temporary name is gone either way. 0, or -1 with errno set.
int put_in_place(int out, const char *temp, const char *dst)
{
    if (eka_channel_close(out) != 0) {
        drop_temp(temp);
        return -1;
    }
    const StopSignalsHeld held;
    if (rename(temp, dst) != 0) {
        drop_temp(temp);
        return -1;
    }
    eka::cleanup::removed_file(temp);
    return 0;
}

// Copies everything from in (from its current offset, size bytes as seen
// at its open) to a new file named temp beside the destination, then puts
// it in place.
int copy_through_named_file(const Destination &d, int in, off_t size, const struct stat *old)
{
    char temp[PATH_MAX];
    const int out = make_temp_name(d, temp, sizeof temp, [](const char *name) {
        return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCopyMode);
    });
    if (out < 0)
        return -1;
    KeptAttributes kept(old);
    if (!kept.before_content(out) || !copy_contents(in, out, size, CopyStep::wrote_named) ||
        !kept.after_content(out)) {
        close_quietly(out);
        drop_temp(temp);
        return -1;
    }
    return put_in_place(out, temp, d.path);
}

// Copies in to the destination d, replacing old (a regular file, or null).
int copy_and_replace(const Destination &d, int in, off_t size, const struct stat *old)
{
    const int out = nameless.create(d.dir, kCopyMode);
    if (out < 0)
        return copy_through_named_file(d, in, size, old);
    KeptAttributes kept(old);
    if (!kept.before_content(out) || !copy_contents(in, out, size, CopyStep::wrote_nameless) ||
        !kept.after_content(out)) {
        close_quietly(out);
        return -1;
    }
    char temp[PATH_MAX];
    if (make_temp_name(d, temp, sizeof temp, [out](const char *name) { return nameless.link(out, name); }) == 0) {
        reached(CopyStep::linked);
        return put_in_place(out, temp, d.path);
    }
    // The complete copy cannot be named: copy it again, to a named file.
    struct stat copy{};
    const int rc = fstat(out, &copy) == 0 && lseek(out, 0, SEEK_SET) == 0
                       ? copy_through_named_file(d, out, copy.st_size, old)
                       : -1;
    close_quietly(out);
    return rc;
}

} // namespace

namespace eka::seam {

NamelessFileCalls set_nameless_file_calls(NamelessFileCalls calls)
{
    const NamelessFileCalls previous = nameless;
    nameless.create = calls.create != nullptr ? calls.create : kRealCalls.create;
    nameless.link = calls.link != nullptr ? calls.link : kRealCalls.link;
    return previous;
}

CopyStepHook set_copy_step_hook(CopyStepHook hook)
{
    const CopyStepHook previous = step_hook;
    step_hook = hook;
    return previous;
}

} // namespace eka::seam

extern "C" int eka_file_copy(const char *dst, const char *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    if (std::strcmp(dst, src) == 0)
        return 0;
    struct stat source{};
    const int in = open_copy_source(src, &source);
    if (in < 0)
        return -1;
    // Another name for the source ("/tmp//a" for "/tmp/a") is the file
    // itself: nothing to copy.
    if (names_open_file(dst, in)) {
        eka_channel_close(in);
        return 0;
    }
    // Only a regular file (or a link, which is replaced) is replaced.
    struct stat old{};
    const bool replaces = lstat(dst, &old) == 0;
    if (replaces && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        eka_channel_close(in);
        errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    Destination d;
    const int rc = split_destination(dst, &d)
                       ? copy_and_replace(d, in, source.st_size, replaces && S_ISREG(old.st_mode) ? &old : nullptr)
                       : -1;
    close_quietly(in);
    return rc;
}
