// The one place through which every diagnostic line of the library and the
// platform layer goes: standard output (through C's buffered stdout, as
// printed by puts and printf), or the handler that a program set with
// eka_set_diagnostic_handler. Each function keeps errno as it was, so that
// a caller may still explain a failure with it afterwards.
#pragma once

#include <cstdarg>

namespace eka::diagnostic {

// The text and a line end.
void line(const char *text);
// The text exactly as given: no line end is added.
void text(const char *text);
// A formatted text; a line end only where the format has one.
void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vprint(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

} // namespace eka::diagnostic
