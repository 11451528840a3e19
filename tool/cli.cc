// The option scanner, option copies and value conversions of the front end.
#include "tool/cli.h"

#include <cstdio>
#include <cstring>

namespace rudidu {

int32_t low32_decimal(const char *text)
{
    // 64-bit on every architecture: a 32-bit long would saturate at 2^31-1
    // where a 64-bit one keeps the digits whose low 32 bits count.
    const long long number = std::strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(number));
}

int out_of_memory(const alloc_failure &failure)
{
    error_line(failure.msg, failure.hook);
    return no_memory;
}

int keep_option(char **slot, const char *text, uint64_t *flags, uint64_t bits,
                const alloc_failure &failure)
{
    *slot = strdup(text);
    if (*slot == nullptr)
        return out_of_memory(failure);
    *flags |= bits;
    return ok;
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
