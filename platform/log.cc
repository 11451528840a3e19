// Levelled logging: every message goes to the system log under the identity
// "duvozoz" (copied to standard error by LOG_PERROR) and, when a log stream
// is set, to that stream as well. The system log is opened on first use.
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <syslog.h>

#include "eka_platform.h"

namespace {

struct LogLevel {
    std::string_view name; // always 7 characters, blank padded
    int priority;          // system-log priority
};

// Indexed by level. NOTICE deliberately logs at LOG_DEBUG; level 0 only
// serves the mask, its messages are never written.
constexpr std::array<LogLevel, 6> kLevels = {{
    {"EMEGR  ", LOG_EMERG},
    {"ERROR  ", LOG_ERR},
    {"WARNING", LOG_WARNING},
    {"INFO   ", LOG_INFO},
    {"DEBUG  ", LOG_DEBUG},
    {"NOTICE ", LOG_DEBUG},
}};
constexpr uint32_t kMaxLevel = kLevels.size() - 1;
constexpr size_t kNameLength = 7;

constexpr bool names_have_fixed_width()
{
    for (const auto &level : kLevels)
        if (level.name.size() != kNameLength)
            return false;
    return true;
}
static_assert(names_have_fixed_width(), "level names are padded to 7 characters");

constexpr const char *kIdentity = "duvozoz";
constexpr int kOptions = LOG_PID | LOG_CONS | LOG_PERROR;
static_assert(kOptions == 35);
static_assert(LOG_LOCAL0 == 128);

int log_state = 0; // 1 while the system log is open
uint32_t log_level = EKA_LOG_INFO;
FILE *log_stream = nullptr;

void apply_mask()
{
    setlogmask(LOG_UPTO(kLevels[log_level].priority));
}

void open_system_log()
{
    openlog(kIdentity, kOptions, LOG_LOCAL0);
    apply_mask();
    log_state = 1;
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using ComposedFormat = std::unique_ptr<char, FreeDeleter>;

// "[" name "] " format, plus a newline unless the format ends with one, in
// one allocation of exactly name + format + 5 bytes. The result is still a
// format: the caller's conversions are kept. Null when memory runs out.
ComposedFormat compose(std::string_view name, const char *fmt)
{
    constexpr size_t kFrame = 5; // "[", "] ", a possible newline, the terminator
    const size_t fmt_length = std::strlen(fmt);
    if (fmt_length > SIZE_MAX - name.size() - kFrame)
        return nullptr;
    ComposedFormat composed(static_cast<char *>(std::malloc(name.size() + fmt_length + kFrame)));
    if (!composed)
        return nullptr;
    char *p = composed.get();
    *p++ = '[';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ']';
    *p++ = ' ';
    std::memcpy(p, fmt, fmt_length);
    p += fmt_length;
    if (fmt_length == 0 || fmt[fmt_length - 1] != '\n')
        *p++ = '\n';
    *p = '\0';
    return composed;
}

} // namespace

extern "C" {

int eka_log_open(void)
{
    if (log_state != 1)
        open_system_log();
    return EKA_OK;
}

void eka_log_close(void)
{
    closelog();
    log_state = 0;
}

void eka_vlog(uint32_t level, FILE *stream, const char *fmt, va_list ap)
{
    if (log_state == 0)
        open_system_log();
    if (level < EKA_LOG_ERROR || level > kMaxLevel || level > log_level || fmt == nullptr)
        return;
    ComposedFormat composed = compose(kLevels[level].name, fmt);
    if (!composed)
        return;
    if (stream == nullptr) {
        vsyslog(kLevels[level].priority, composed.get(), ap);
        return;
    }
    vfprintf(stream, composed.get(), ap);
    // The log stream is flushed (every stream when none is set); a stream
    // handed in directly is flushed as well so that its line is not held back.
    fflush(log_stream);
    if (log_stream != nullptr && stream != log_stream)
        fflush(stream);
}

void eka_log(uint32_t level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    eka_vlog(level, nullptr, fmt, ap);
    va_end(ap);
    if (log_stream != nullptr) {
        // The first pass consumed the arguments: walk them again from the start.
        va_start(ap, fmt);
        eka_vlog(level, log_stream, fmt, ap);
        va_end(ap);
    }
}

void eka_setlog_fs(FILE *stream)
{
    log_stream = stream;
}

FILE *eka_getlog_fs(void)
{
    return log_stream;
}

int eka_setlog_level(uint32_t level)
{
    if (log_state == 0)
        open_system_log();
    if (level > kMaxLevel)
        return EKA_ERR_FAILED;
    log_level = level;
    apply_mask();
    return EKA_OK;
}

uint32_t eka_getlog_level(void)
{
    return log_level;
}

} // extern "C"
