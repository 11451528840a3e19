#include "agent/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace eka {

ErrnoKeeper::ErrnoKeeper() : saved_(errno) {}

ErrnoKeeper::~ErrnoKeeper() { errno = saved_; }

void report_line(const char *text)
{
    const ErrnoKeeper keep;
    std::puts(text);
}

void report_text(const char *text)
{
    const ErrnoKeeper keep;
    std::fputs(text, stdout);
}

void report(const char *fmt, ...)
{
    const ErrnoKeeper keep;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

} // namespace eka

namespace eka {

void report_agent_gone(const char *function) { report("%s: agent went away\n", function); }

} // namespace eka
