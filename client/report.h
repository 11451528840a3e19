// Diagnostics of the command layer and the front end, on standard error:
// failure lines that begin with "ERROR: " and debug traces; and the one
// library-style line for a departed agent, on standard output.
#pragma once

namespace voza {

// "ERROR: " followed by the formatted text; a line end only where the
// format has one.
void error_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The formatted text, only while the debug flag is on.
void debug_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "<function>: agent went away" on standard output, where the library
// prints the same line for its own calls.
void agent_gone_line(const char *function);

} // namespace voza
