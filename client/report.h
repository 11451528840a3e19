// Diagnostics of the command layer and the front end, on standard error:
// failure lines that begin with "ERROR: " and debug traces.
#pragma once

namespace voza {

// "ERROR: " followed by the formatted text; a line end only where the
// format has one.
void error_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The formatted text, only while the debug flag is on.
void debug_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace voza
