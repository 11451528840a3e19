// Message helpers, the option scanner and value conversions of the front end.
#include "tool/cli.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rudidu {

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
    if (!voza_get_debug())
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

int32_t low32_decimal(const char *text)
{
    long number = std::strtol(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(number));
}

bool keep_copy(char **slot, const char *text)
{
    *slot = strdup(text);
    return *slot != nullptr;
}

int out_of_memory(const char *alloc_msg, const char *hook)
{
    error_line(alloc_msg, hook);
    return no_memory;
}

int open_agent() { return voza_init() != 0 ? no_agent : ok; }

option_scanner::option_scanner(int argc, char **argv, const char *shortopts,
                               const option *longopts)
    : argc_(argc), argv_(argv), shortopts_(shortopts), longopts_(longopts)
{
    optind = 0; // full reinitialisation of the C library parser
}

// The element getopt_long starts on when it begins a new one at `from`:
// with the default ordering it steps over words that are not options.
int option_scanner::first_option_at(int from) const
{
    int i = from < 1 ? 1 : from;
    while (i < argc_ && (argv_[i][0] != '-' || argv_[i][1] == '\0'))
        ++i;
    return i;
}

int option_scanner::next()
{
    // Which element this call works on: the half-read cluster, or the next
    // option element. Elements at or after optind are never moved by the
    // parser's permutation, so the index found here still holds afterwards.
    int element = in_cluster_ >= 0 ? in_cluster_ : first_option_at(optind);
    int c = getopt_long(argc_, argv_, shortopts_, longopts_, nullptr);
    if (c == -1)
        return c;
    in_cluster_ = optind == element ? element : -1;

    debug_trace("Parse opt: c=0x%x(%c), optopt=%x, optarg=\"%s\" optind=%d\n", c, c, optopt,
                or_null(optarg), optind);
    if (c == '?')
        error_line("Option \"%s\" has no value or is not supported!\n",
                   element < argc_ ? argv_[element] : "");
    return c;
}

} // namespace rudidu
