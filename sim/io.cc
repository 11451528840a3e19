/*
 * Wraps the POSIX calls the simulator needs: sending to a message queue, writing a FIFO channel,
 * copying files, making directories, logging and a monotonic clock, plus strict number parsers.
 * Each fallible function returns false and puts a readable message with the strerror text into
 * *err, leaving the logging to the caller. Queues and channels are opened non-blocking, so a
 * missing or absent peer makes the call fail rather than wait.
 */
#include "io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

// Messages longer than the 1024-byte buffer are truncated by vsnprintf rather than overflowing.
void log_line(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "eka-agentsim: %s\n", buf);
    std::fflush(stderr);
}

// CLOCK_MONOTONIC keeps timers unaffected by wall-clock changes; e.g. 5 s and 250000000 ns give
// 5250.
std::int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The queue is opened and closed on each call, so no descriptor is held between sends; O_NONBLOCK
// makes a full queue fail with EAGAIN instead of waiting. All kMsgSize bytes go at priority 0.
bool send_to_queue(const std::string &queue, const Msg &msg, std::string *err)
{
    mqd_t q = mq_open(queue.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) {
        *err = "cannot open queue " + queue + ": " + std::strerror(errno);
        return false;
    }
    bool sent = mq_send(q, reinterpret_cast<const char *>(msg.data()), msg.size(), 0) == 0;
    if (!sent)
        *err = "cannot send to queue " + queue + ": " + std::strerror(errno);
    mq_close(q);
    return sent;
}

// O_NOFOLLOW refuses a symbolic link as the last path component, and the fstat check below rejects
// anything that opened but is not a FIFO.
bool write_channel(const std::string &path, const std::uint8_t *data, std::size_t size, std::string *err)
{
    // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead
    // of stalling the agent.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open channel " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        *err = "channel " + path + " is not a FIFO";
        return false;
    }
    // A record is at most PIPE_BUF bytes (layout.h), so the write is atomic.
    ssize_t n;
    while ((n = write(fd, data, size)) < 0 && errno == EINTR) {
    }
    // errno is saved before close, which could overwrite it.
    int saved = errno;
    close(fd);
    // A write that returns fewer bytes than asked is reported as a short write, since the record
    // must arrive whole.
    if (n != static_cast<ssize_t>(size)) {
        *err = "cannot write channel " + path + ": " + (n < 0 ? std::strerror(saved) : "short write");
        return false;
    }
    return true;
}

bool copy_file(const std::string &from, const std::string &to, std::string *err)
{
    // Non-blocking: opening a FIFO without a writer must not stall the
    // agent. No terminal may become the daemon's controlling one (its
    // hang-up would stop the agent). Both are refused below as not regular.
    int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        *err = "cannot open " + from + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        errno = EISDIR;
        *err = from + " is not a regular file";
        return false;
    }
    // The copy is written to "<to>.part" in the same directory, so the rename replaces the
    // destination in one step.
    std::string tmp = to + ".part";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int saved = errno;
        close(in);
        errno = saved;
        *err = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    char buf[65536];
    bool ok = true;
    // The outer loop reads until 0 (end of file) or an error; the inner loop repeats writes until
    // each chunk is fully written, retrying on EINTR.
    for (;;) {
        ssize_t got = read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buf + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok)
            break;
    }
    int saved = errno;
    close(in);
    // An error from close on the output counts as a failure, since a write error can surface only
    // there.
    if (close(out) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), to.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    // On any failure the partial file is removed and the destination is left as it was.
    if (!ok) {
        unlink(tmp.c_str());
        errno = saved;
        *err = "cannot copy " + from + " to " + to + ": " + std::strerror(saved);
    }
    return ok;
}

// Creates each prefix ending before a slash, then the whole path: "/var/eka/sim" tries "/var",
// "/var/eka", then "/var/eka/sim". An existing entry (EEXIST) is accepted.
bool make_dirs(const std::string &path, std::string *err)
{
    std::string sofar;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        sofar = path.substr(0, pos);
        // Only an empty path yields an empty prefix; it is skipped rather than passed to mkdir.
        if (sofar.empty())
            continue;
        if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
            *err = "cannot make directory " + sofar + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

namespace {

// Decimal, or hexadecimal with 0x; never octal, so "010" is ten.
int base_of(const std::string &s)
{
    // The sign is skipped, so "-0x10" is read in base 16; callers pass only non-empty strings.
    std::size_t i = s[0] == '-' ? 1 : 0;
    return s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0 ? 16 : 10;
}

} // namespace

// The whole word must parse: "12ab" is refused, "0x1F" gives 31 and "010" gives 10. errno is
// cleared first because strtoll sets it only on error.
std::optional<std::int64_t> parse_int(std::string_view word)
{
    std::string s(word);
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, base_of(s));
    if (*end != '\0' || errno == ERANGE)
        return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_uint(std::string_view word)
{
    std::string s(word);
    // A leading minus is refused because strtoull would accept "-1" and wrap it to the largest
    // value.
    if (s.empty() || s[0] == '-')
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, base_of(s));
    if (*end != '\0' || errno == ERANGE)
        return std::nullopt;
    return v;
}

std::optional<double> parse_seconds(std::string_view word)
{
    std::string s(word);
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // !(v >= 0) refuses both negative values and NaN; the limit is one year, 31536000 seconds, so
    // "1.5" passes and "inf" does not.
    if (*end != '\0' || !(v >= 0) || v > 86400.0 * 365)
        return std::nullopt;
    return v;
}

} // namespace sim
