/*
 * Formats diagnostics: error and debug lines on standard error, the departed-agent line on
 * standard output.
 */
#include "client/report.h"

#include <cstdarg>
#include <cstdio>

#include "voza.h"

namespace voza {

void error_line(const char *fmt, ...)
{
    std::fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void debug_trace(const char *fmt, ...)
{
    // Checks the process-wide flag on each call, before any formatting is done.
    if (!voza_get_debug())
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void agent_gone_line(const char *function)
{
    std::printf("%s: agent went away\n", function);
}

} // namespace voza
