// The option scanner, option copies and value conversions of the front end.
#include "tool/cli.h"

#include <cfloat>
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

double decimal_number(const char *text)
{
#if FLT_EVAL_METHOD == 0
    // With at most 15 digits both the digits as an integer (below 2^53) and
    // the power of ten (at most 10^15) are exact doubles, so one division,
    // rounded to nearest, gives the correctly rounded value: what strtod
    // gives. (Where the processor divides at a wider precision,
    // FLT_EVAL_METHOD is not 0 and a second rounding could differ: strtod
    // then does it all.)
    constexpr int kMaxDigits = 15;
    const char *s = text;
    const bool negative = *s == '-';
    if (negative)
        ++s;
    double digits = 0;
    double scale = 1;
    int count = 0;
    bool fraction = false;
    for (;; ++s) {
        if (*s >= '0' && *s <= '9') {
            if (++count > kMaxDigits)
                break;
            digits = digits * 10 + (*s - '0');
            if (fraction)
                scale *= 10;
        } else if (*s == '.' && !fraction) {
            fraction = true;
        } else {
            break;
        }
    }
    if (*s == '\0' && count > 0 && count <= kMaxDigits) {
        const double value = digits / scale;
        return negative ? -value : value;
    }
#endif
    return std::strtod(text, nullptr);
}

int out_of_memory(const alloc_failure &failure)
{
    error_line(failure.msg, failure.hook);
    return no_memory;
}

namespace {

// One command's records and copies fit with room to spare; the area is
// never reused, as a process runs one command.
alignas(std::max_align_t) unsigned char option_area[2048];
std::size_t option_area_used = 0;

void *from_option_area(std::size_t size)
{
    constexpr std::size_t align = alignof(std::max_align_t);
    const std::size_t room = sizeof option_area - option_area_used;
    if (size > room || (size + align - 1) / align * align > room)
        return nullptr;
    void *block = option_area + option_area_used;
    option_area_used += (size + align - 1) / align * align;
    return block;
}

} // namespace

void *zeroed_block(std::size_t size)
{
    if (void *block = from_option_area(size)) {
        std::memset(block, 0, size);
        return block;
    }
    return std::calloc(1, size);
}

char *copy_text(const char *text)
{
    const std::size_t size = std::strlen(text) + 1;
    if (void *block = from_option_area(size))
        return static_cast<char *>(std::memcpy(block, text, size));
    return strdup(text);
}

void release(void *block)
{
    const auto *p = static_cast<const unsigned char *>(block);
    if (p == nullptr || (p >= option_area && p < option_area + sizeof option_area))
        return;
    std::free(block);
}

int keep_option(char **slot, const char *text, uint64_t *flags, uint64_t bits,
                const alloc_failure &failure)
{
    *slot = copy_text(text);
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
