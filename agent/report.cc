/*
 * Forwards each diagnostic to the platform's diagnostic layer as given. ErrnoKeeper saves errno
 * when constructed and writes it back when it goes.
 */
#include "agent/report.h"

#include <cerrno>
#include <cstdarg>

#include "platform/diagnostic.h"

namespace eka {

ErrnoKeeper::ErrnoKeeper() : saved_(errno) {}

ErrnoKeeper::~ErrnoKeeper() { errno = saved_; }

void report_line(const char *text)
{
    eka::diagnostic::line(text);
}

void report_text(const char *text)
{
    eka::diagnostic::text(text);
}

void report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    eka::diagnostic::vprint(fmt, ap);
    va_end(ap);
}

} // namespace eka

namespace eka {

// Always ends with a line end, unlike report_text. The function name is printed exactly as the
// caller passes it.
void report_agent_gone(const char *function) { report("%s: agent went away\n", function); }

} // namespace eka
