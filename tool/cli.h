// Front-end internals shared by the hook modules: exit statuses, the option
// scanner, option copies and small value conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <getopt.h>
#include <string_view>

#include "rudidu_version.h"
#include "client/report.h"
#include "tool/rudidu.h"

namespace rudidu {

inline constexpr const char *tool_name = "rudidu";
inline constexpr const char *tool_version = RUDIDU_VERSION;

// Exit statuses of the front end's own checks (a failed voza_* call passes
// its negative result code through instead).
enum status : int {
    ok = 0,
    missing_option = 1, // a run hook found a mandatory option missing
    bad_option = 2,     // too few words, rejected options, bad file direction/path
    unknown_group = 3,
    unknown_subcmd = 4,
    no_memory = 5,
    no_agent = 6,       // voza_init failed
};

// The command layer's failure lines and debug traces (standard error).
using voza::debug_trace;
using voza::error_line;

// How traces show an absent text.
inline const char *or_null(const char *text) { return text ? text : "(null)"; }

// A decimal number read the strtoll way (base 10, no error reported) and
// kept as its low 32 bits, signed: the same on every architecture.
int32_t low32_decimal(const char *text);

// strtod's value of text. A plain decimal of at most 15 digits ("21.5",
// "-0.125") is worked out here, exactly as strtod rounds it: the C
// library's conversion costs a short command a symbol lookup and several
// pages of code. Anything else goes to strtod.
double decimal_number(const char *text);

// getopt_long over the vector an init hook receives (element 0 is the
// sub-command word). Each call of next() returns the next option character,
// '?' after reporting the offending element, or -1 at the end. Starts the
// C library parser from its initial state.
class option_scanner {
public:
    option_scanner(int argc, char **argv, const char *shortopts, const option *longopts);
    int next();
    const char *value() const { return optarg; }

private:
    int first_option_at(int from) const;

    int argc_;
    char **argv_;
    const char *shortopts_;
    const option *longopts_;
    int in_cluster_ = -1; // element whose short-option cluster is half read
};

inline bool same(const char *a, const char *b) { return std::string_view(a) == b; }

// Run hooks refuse a record that lacks the bits they need.
inline bool has_all(uint64_t flags, uint64_t mask) { return (flags & mask) == mask; }

// How a group reports a record or option copy that cannot be allocated:
// its allocation message (one %s) with its init hook's name.
struct alloc_failure {
    const char *msg;
    const char *hook;
};

// Reports that; status no_memory.
int out_of_memory(const alloc_failure &failure);

// Keeps an owned copy of an option's text in *slot and sets its presence
// bits in *flags: ok, or no_memory after the group's allocation message.
int keep_option(char **slot, const char *text, uint64_t *flags, uint64_t bits,
                const alloc_failure &failure);

// Option records and option copies come from a small static area while it
// has room, then from the heap: a short command then makes no heap
// allocation at all, and setting up the allocator is a measurable share of
// its start-up. Both give null when memory is short.
void *zeroed_block(std::size_t size);
char *copy_text(const char *text);
// Frees what zeroed_block or copy_text gave (null is ignored).
void release(void *block);

// Zero-filled option record; null when memory is short.
template <typename T> T *new_record()
{
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return static_cast<T *>(zeroed_block(sizeof(T)));
}

// Last step of every parsing init hook: open the agent handle.
int open_agent();

// The parsing part of each init hook (everything before open_agent): the
// record, when allocated, is already stored in self->opts.
int parse_dataitem(int argc, char **argv, const rudidu_cmd *self);
int parse_alarm(int argc, char **argv, const rudidu_cmd *self);
int parse_event(int argc, char **argv, const rudidu_cmd *self);
int parse_action(int argc, char **argv, const rudidu_cmd *self);
int parse_file(int argc, char **argv, const rudidu_cmd *self);

// Compile-time checks of option tables against their short-option strings
// and help texts, so the three can never drift apart.
namespace checks {

constexpr bool short_letters_match(const char *shortopts, const option *longopts)
{
    std::string_view letters_text(shortopts);
    std::size_t count = 0;
    for (const option *o = longopts; o->name; ++o, ++count) {
        auto at = letters_text.find(static_cast<char>(o->val));
        if (at == std::string_view::npos || o->flag != nullptr)
            return false;
        bool takes_value = at + 1 < letters_text.size() && letters_text[at + 1] == ':';
        if (takes_value != (o->has_arg == required_argument))
            return false;
    }
    std::size_t letters = 0;
    for (char c : letters_text)
        letters += c != ':';
    return letters == count;
}

// Every option has exactly one help text, which begins with "-<letter>/--".
constexpr bool help_covers(const option *longopts, const char *const *help)
{
    std::size_t options = 0, texts = 0;
    for (const option *o = longopts; o->name; ++o)
        ++options;
    for (const char *const *h = help; *h; ++h)
        ++texts;
    if (options != texts)
        return false;
    for (const option *o = longopts; o->name; ++o) {
        int found = 0;
        for (const char *const *h = help; *h; ++h) {
            std::string_view text(*h);
            found += text.size() > 4 && text[0] == '-' && text[1] == o->val &&
                     text.substr(2, 3) == "/--";
        }
        if (found != 1)
            return false;
    }
    return true;
}

} // namespace checks

} // namespace rudidu
