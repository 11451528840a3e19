#include "platform/diagnostic.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "eka_platform.h"

namespace {

// The handler and its context change together: both are read and written
// under the lock, and the handler is called outside it, so that a handler
// may itself call the library.
pthread_mutex_t handler_lock = PTHREAD_MUTEX_INITIALIZER;
eka_diagnostic_handler handler_fn = nullptr;
void *handler_ctx = nullptr;

struct Handler {
    eka_diagnostic_handler fn;
    void *ctx;
};

Handler current_handler()
{
    pthread_mutex_lock(&handler_lock);
    const Handler h{handler_fn, handler_ctx};
    pthread_mutex_unlock(&handler_lock);
    return h;
}

// Hands the text to the handler one line at a time, without the line end.
// A text that does not end in a line end is a line of its own too: the
// next diagnostic may come from another thread, so nothing is held back
// to be joined with it. What follows the last line end is dropped when it
// is only blanks.
void deliver(const Handler &h, char *text)
{
    char *start = text;
    for (;;) {
        char *end = std::strchr(start, '\n');
        if (end == nullptr)
            break;
        *end = '\0';
        h.fn(start, h.ctx);
        start = end + 1;
    }
    if (start[std::strspn(start, " \t")] != '\0')
        h.fn(start, h.ctx);
}

void vprint_to(const char *fmt, va_list ap)
{
    const Handler h = current_handler();
    if (h.fn == nullptr) {
        std::vprintf(fmt, ap);
        return;
    }
    // Most lines fit the stack buffer; a longer one is formatted again
    // into the heap, or cut to the buffer when memory is short.
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        deliver(h, small);
        return;
    }
    char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        va_end(again);
        deliver(h, small);
        return;
    }
    std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
    va_end(again);
    deliver(h, big);
    std::free(big);
}

void print_args(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void print_args(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_to(fmt, ap);
    va_end(ap);
}

} // namespace

namespace eka::diagnostic {

void line(const char *text)
{
    const int saved = errno;
    if (current_handler().fn == nullptr)
        std::puts(text);
    else
        print_args("%s\n", text);
    errno = saved;
}

void text(const char *text)
{
    const int saved = errno;
    print_args("%s", text);
    errno = saved;
}

void print(const char *fmt, ...)
{
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vprint_to(fmt, ap);
    va_end(ap);
    errno = saved;
}

void vprint(const char *fmt, va_list ap)
{
    const int saved = errno;
    vprint_to(fmt, ap);
    errno = saved;
}

} // namespace eka::diagnostic

extern "C" void eka_set_diagnostic_handler(eka_diagnostic_handler fn, void *ctx)
{
    pthread_mutex_lock(&handler_lock);
    handler_fn = fn;
    handler_ctx = ctx;
    pthread_mutex_unlock(&handler_lock);
}
