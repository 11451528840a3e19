// Diagnostics of the agent client library, on standard output or to the
// program's diagnostic handler (platform/diagnostic.h). Each keeps
// errno as it was, so that the caller may still explain a failure with it
// after the diagnostic of a lower step has been printed.
#pragma once

namespace eka {

// The text and a line end.
void report_line(const char *text);
// The text exactly as given: no line end is added.
void report_text(const char *text);
// A formatted text; a line end only where the format has one.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Restores errno when it goes.
class ErrnoKeeper {
public:
    ErrnoKeeper();
    ~ErrnoKeeper();
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

} // namespace eka

namespace eka {

// The one line of every call that ends because the agent went away (or
// because its handle saw the agent go before): "<function>: agent went
// away".
void report_agent_gone(const char *function);

} // namespace eka
