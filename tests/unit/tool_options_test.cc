// Option parsing of the front end, in process and without an agent: the
// parsing part of each init hook (everything before the agent handle is
// opened) and the checks that run hooks make before any voza_* call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/isolation.h"
#include "support/process.h"
#include "tool/cli.h"

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's address sanitizer macro or clang's feature test. It makes the address space cap
// test skip itself.
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER 1
#endif
#endif

namespace {

using namespace rudidu;

// A writable argument vector whose element 0 is the sub-command word.
class Words {
public:
    // The pointers point into `words_`, which is never resized after construction, so they stay
    // valid for the object's life. The list ends with null, like a real `argv`.
    Words(std::vector<std::string> words) : words_(std::move(words))
    {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    // Writable pointers, because the parsers take `char **` and may permute the words.
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

using parse_fn = int (*)(int, char **, const rudidu_cmd *);

// One parse through a private table entry; the group's free hook releases
// whatever the parser stored.
template <typename Rec> struct Parsed {
    // `entry` starts zeroed, so `opts` stays null unless the parser stored a record. Stderr is
    // captured only around the parse call.
    Parsed(parse_fn parse, rudidu_free_hook free_hook, std::vector<std::string> args)
        : free_(free_hook)
    {
        Words words(std::move(args));
        testing::internal::CaptureStderr();
        status = parse(words.argc(), words.argv(), &entry);
        err = testing::internal::GetCapturedStderr();
        // The record is viewed through the group's own options type. It is null when the parse
        // failed before allocating.
        rec = static_cast<Rec *>(entry.opts);
    }
    // Hands `entry.opts` to the group's free hook even when it is null. The tool's run path does
    // the same when an init fails before allocating.
    ~Parsed() { free_(entry.opts); }
    // Copying is forbidden so one record is never freed twice. The `?:` in `DataitemValue` still
    // works because prvalues are built in place.
    Parsed(const Parsed &) = delete;

    rudidu_cmd entry{};
    // Holds -1 only until the parse has run.
    int status = -1;
    Rec *rec = nullptr;
    std::string err;

private:
    rudidu_free_hook free_;
};

// Each wrapper binds one group's parser to the free hook of the same group.
struct DataitemParse : Parsed<rudidu_dataitem_opts> {
    DataitemParse(std::vector<std::string> w) : Parsed(parse_dataitem, rudidu_dataitem_free, std::move(w)) {}
};
struct AlarmParse : Parsed<rudidu_alarm_opts> {
    AlarmParse(std::vector<std::string> w) : Parsed(parse_alarm, rudidu_alarm_free, std::move(w)) {}
};
struct EventParse : Parsed<rudidu_event_opts> {
    EventParse(std::vector<std::string> w) : Parsed(parse_event, rudidu_event_free, std::move(w)) {}
};
struct ActionParse : Parsed<rudidu_action_opts> {
    ActionParse(std::vector<std::string> w) : Parsed(parse_action, rudidu_action_free, std::move(w)) {}
};
struct FileParse : Parsed<rudidu_file_opts> {
    FileParse(std::vector<std::string> w) : Parsed(parse_file, rudidu_file_free, std::move(w)) {}
};

// ---- dataitem values: type text, value text, conversions ----

struct ValueCase {
    const char *intent;
    const char *type; // null: no -t
    const char *value;
    // The expected bitmask of options seen. 0x09 differs from 0x0D by the one bit that `-t` sets.
    uint64_t flags;
    // Ints and doubles are both expected as `EKA_TM_DOUBLE`; only bool and string get their own
    // codes.
    int32_t type_code;
    double number;
    bool flag;
    const char *text;
};

void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.intent; }

// Worked numbers: 4294967301 minus 2^32 is 5. The 20-digit text first saturates at the largest
// long, whose low 32 bits are all ones, giving -1. 2^32 has all low 32 bits zero, so that bool is
// false. Text without digits converts to 0.
const ValueCase value_cases[] = {
    {"int keeps the low 32 bits, signed", "int", "3000000000", 0x0D, EKA_TM_DOUBLE, -1294967296.0, false, nullptr},
    {"int with leading blanks and sign", "int", "  -7", 0x0D, EKA_TM_DOUBLE, -7, false, nullptr},
    {"int stops at the first non-digit", "int", "12abc", 0x0D, EKA_TM_DOUBLE, 12, false, nullptr},
    {"int without digits is 0", "int", "abc", 0x0D, EKA_TM_DOUBLE, 0, false, nullptr},
    {"int beyond 2^32 wraps", "int", "4294967301", 0x0D, EKA_TM_DOUBLE, 5, false, nullptr},
    {"int beyond long saturates, then wraps", "int", "99999999999999999999", 0x0D, EKA_TM_DOUBLE, -1, false, nullptr},
    {"bool 2 is true", "bool", "2", 0x0D, EKA_TM_BOOL, 0, true, nullptr},
    {"bool true has no digits: false", "bool", "true", 0x0D, EKA_TM_BOOL, 0, false, nullptr},
    {"bool 2^32 has zero low bits: false", "bool", "4294967296", 0x0D, EKA_TM_BOOL, 0, false, nullptr},
    {"bool -1 is true", "bool", "-1", 0x0D, EKA_TM_BOOL, 0, true, nullptr},
    {"double", "double", "21.5", 0x0D, EKA_TM_DOUBLE, 21.5, false, nullptr},
    {"double with exponent", "double", "1e3", 0x0D, EKA_TM_DOUBLE, 1000, false, nullptr},
    {"double that is no number is 0", "double", "abc", 0x0D, EKA_TM_DOUBLE, 0, false, nullptr},
    {"string is copied", "string", "hello world", 0x0D, EKA_TM_STRING, 0, false, "hello world"},
    {"value without type is kept as text", nullptr, "5", 0x09, EKA_TM_DOUBLE, 0, false, "5"},
};

class DataitemValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DataitemValue, Parsed)
{
    const ValueCase &c = GetParam();
    // Both branches are prvalues, so no copy of the non-copyable `Parsed` is needed. The untyped
    // case simply leaves out `-t`.
    DataitemParse p = c.type ? DataitemParse({"create", "-n", "item", "-t", c.type, "-v", c.value})
                             : DataitemParse({"create", "-n", "item", "-v", c.value});
    ASSERT_EQ(p.status, ok) << p.err;
    ASSERT_NE(p.rec, nullptr);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.rec->flags, c.flags);
    EXPECT_STREQ(p.rec->name, "item");
    EXPECT_EQ(p.rec->type, c.type_code);
    // Values the type does not use must stay zero, so a bool case also checks that `number` is 0.
    EXPECT_EQ(p.rec->value.number, c.number);
    EXPECT_EQ(p.rec->value.flag, c.flag);
    // Only strings, and values given without a type, keep their text; every other case must store
    // none.
    if (c.text) {
        ASSERT_NE(p.rec->value.text, nullptr);
        EXPECT_STREQ(p.rec->value.text, c.text);
    } else {
        EXPECT_EQ(p.rec->value.text, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DataitemValue, ::testing::ValuesIn(value_cases));

// The value of a double is strtod's to the last bit, whichever way it is
// worked out: the short decimals that are computed without the C library,
// and everything else that still goes to it.
TEST(DoubleValue, SameBitsAsStrtod)
{
    // Fixed edge inputs: signs, a trailing dot, a leading dot, blanks, a hex float, infinity, NaN,
    // malformed and empty texts, overflow to infinity, the smallest subnormal and leading zeros.
    std::vector<std::string> texts = {
        "21.5", "0", "-0", "-0.0", "0.1", "0.3", "-2.675", "1.", ".5", "-.5", "123456789012345",
        "1234567890.12345", "0.000000000000001", "999999999999999", "9007199254740993",
        "1234567890123456", "0.1234567890123456", "1e3", "+1.5", " 2.5", "2.5 ", "0x1p3", "inf",
        "-nan", "1.2.3", "-", ".", "", "abc", "12abc", "1e400", "4.9e-324", "00000000000001.5",
    };
    // Random short decimals, where a wrong rounding would show.
    unsigned seed = 12345;
    // A fixed-seed linear congruential step, so every run tests the same 20000 texts.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 20000; ++i) {
        // About a quarter of the texts get a minus sign.
        std::string t = next() % 4 == 0 ? "-" : "";
        const int digits = 1 + static_cast<int>(next() % 15);
        // `point` is 0 to `digits`. Both 0 and `digits` give no point, since the loop never
        // reaches `d == digits`. For example, 3 digits with `point` 1 give "d.dd".
        const int point = static_cast<int>(next() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point && point != 0)
                t += '.';
            // The higher bits of the step are used for the digit because the low bits of a
            // power-of-two modulus generator repeat quickly.
            t += static_cast<char>('0' + (next() >> 8) % 10);
        }
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        const double ours = decimal_number(t.c_str());
        const double theirs = std::strtod(t.c_str(), nullptr);
        // NaNs are only required to be NaN, as their sign and payload bits may differ, for example
        // for "-nan".
        if (std::isnan(theirs)) {
            EXPECT_TRUE(std::isnan(ours)) << t;
            continue;
        }
        // Compares bit patterns, so 0 against -0 and any last-bit rounding difference both fail,
        // where `==` would let the zeros pass.
        EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0)
            << '"' << t << "\": " << ours << " against " << theirs;
    }
}

TEST(DataitemOptions, TypeWithoutValueIsNeitherTestedNorStored)
{
    // Without `-v` the type text is not validated, so "foo" is accepted and nothing of it is
    // stored.
    DataitemParse p({"create", "-n", "a", "-t", "foo"});
    ASSERT_EQ(p.status, ok) << p.err;
    EXPECT_EQ(p.rec->flags, RUDIDU_DATAITEM_NAME);
    EXPECT_EQ(p.rec->type, 0);
}

TEST(DataitemOptions, Priorities)
{
    const struct {
        const char *text;
        int32_t priority;
    } cases[] = {{"low", 0}, {"medium", 1}, {"high", 2}};
    for (const auto &c : cases) {
        // Each priority word sets its number and the priority bit.
        DataitemParse p({"setval", "-n", "a", "-p", c.text});
        ASSERT_EQ(p.status, ok) << c.text;
        EXPECT_EQ(p.rec->priority, c.priority) << c.text;
        EXPECT_EQ(p.rec->flags, RUDIDU_DATAITEM_NAME | RUDIDU_DATAITEM_PRIORITY) << c.text;
    }
    // Without `-p` the priority is 0 and its bit stays clear.
    DataitemParse none({"setval", "-n", "a"});
    EXPECT_EQ(none.rec->priority, 0);
    EXPECT_EQ(none.rec->flags, RUDIDU_DATAITEM_NAME);
}

TEST(DataitemOptions, SubscribeOptions)
{
    // 4294967326 minus 2^32 is 30, so the time-out keeps only the low 32 bits. `-o` sets `out` to
    // 1.
    DataitemParse p({"subscribe", "-n", "a", "-T", "4294967326", "-c", "echo hi", "-o"});
    ASSERT_EQ(p.status, ok) << p.err;
    EXPECT_EQ(p.rec->flags, 0x01u | 0x10 | 0x20 | 0x40);
    EXPECT_EQ(p.rec->timeout, 30);
    EXPECT_STREQ(p.rec->command, "echo hi");
    EXPECT_EQ(p.rec->out, 1);
}

TEST(DataitemOptions, LongFormsPrefixesAndRepeats)
{
    // Unambiguous prefixes, values after "=" or as the next word, a stray
    // word that is ignored, and repeated options where the last one wins.
    DataitemParse p({"create", "stray", "--na=first", "--ty", "int", "--va=7", "--ti", "3",
                     "--pri", "high", "--com", "true", "--out", "-n", "last", "-v", "9"});
    ASSERT_EQ(p.status, ok) << p.err;
    EXPECT_STREQ(p.rec->name, "last");
    EXPECT_EQ(p.rec->value.number, 9);
    EXPECT_EQ(p.rec->type, EKA_TM_DOUBLE);
    EXPECT_EQ(p.rec->timeout, 3);
    EXPECT_EQ(p.rec->priority, 2);
    EXPECT_STREQ(p.rec->command, "true");
    // All seven option bits are set, one for each kind of option given.
    EXPECT_EQ(p.rec->flags, 0x7Fu);
}

TEST(DataitemOptions, DebugTracesShowRawTextsAndTheDouble)
{
    // Traces go to stderr, so `Parsed` captures them. `optind` moves by 2 per option because each
    // value is the next word, starting after the sub-command word at index 0.
    voza_set_debug(1);
    DataitemParse p({"create", "-n", "a", "-t", "double", "-v", "2.5"});
    voza_set_debug(0);
    ASSERT_EQ(p.status, ok);
    // The summary line prints unset options as "(null)", and for a double the parsed number
    // follows.
    EXPECT_EQ(p.err, "Parse opt: c=0x6e(n), optopt=0, optarg=\"a\" optind=3\n"
                     "Parse opt: c=0x74(t), optopt=0, optarg=\"double\" optind=5\n"
                     "Parse opt: c=0x76(v), optopt=0, optarg=\"2.5\" optind=7\n"
                     "Parse opt: name=a, prio=(null), type=double, val=\"2.5\", timeout=\"(null)\"\n"
                     "Parse opt: double value = 2.500000\n");
}

// ---- failures: status, and whether the record was already stored ----

TEST(InitFailures, BeforeAllocationNothingIsStored)
{
    // An unsupported option fails before the record is allocated, so the slot stays null. `find`
    // is used because stderr may hold more than this line.
    EventParse p({"send", "-n", "a", "-x"});
    EXPECT_EQ(p.status, bad_option);
    EXPECT_EQ(p.rec, nullptr);
    EXPECT_NE(p.err.find("ERROR: Option \"-x\" has no value or is not supported!\n"),
              std::string::npos);
}

TEST(InitFailures, AfterAllocationTheRecordIsStored)
{
    // The record is allocated before the name check fails, and the description is not copied yet
    // because the name test comes first.
    EventParse p({"send", "-d", "desc"});
    EXPECT_EQ(p.status, bad_option);
    EXPECT_EQ(p.err, "ERROR: Unknown event name!\n");
    ASSERT_NE(p.rec, nullptr);
    EXPECT_EQ(p.rec->flags, 0u);
    EXPECT_EQ(p.rec->description, nullptr); // the name test comes first
}

TEST(InitFailures, DataitemChecksRunInOrderNamePriorityType)
{
    // Each record also carries the later bad options, so the message shows which check comes
    // first.
    DataitemParse no_name({"create", "-p", "x", "-t", "x", "-v", "1"});
    EXPECT_EQ(no_name.err, "ERROR: Unknown data item name!\n");
    DataitemParse bad_prio({"create", "-n", "a", "-p", "x", "-t", "x", "-v", "1"});
    EXPECT_EQ(bad_prio.err, "ERROR: Bad data item priority parameter!\n");
    DataitemParse bad_type({"create", "-n", "a", "-t", "x", "-v", "1"});
    EXPECT_EQ(bad_type.err, "ERROR: Not supported data item type parameter!\n");
    // All three fail after allocation, so each leaves a record in the slot.
    for (auto *p : {&no_name, &bad_prio, &bad_type}) {
        EXPECT_EQ(p->status, bad_option);
        EXPECT_NE(p->rec, nullptr);
    }
}

// An option text that cannot be copied: each group reports it with its own
// allocation message and init hook name, after the record was stored. The
// copy is made to fail by capping the child's address space below the
// text's size.
TEST(InitFailures, UncopyableOptionGivesTheGroupsAllocationMessage)
{
#ifdef ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer's allocator does not give null under a cap";
#else
    if (testsupport::under_emulation())
        GTEST_SKIP() << "qemu-user ignores RLIMIT_AS, which would limit the emulator itself, "
                        "so the copy cannot be made to fail";
    struct Case {
        parse_fn parse;
        const char *sub_command;
        const char *name_option;
        const char *message;
    } cases[] = {
        {parse_dataitem, "create", "-n", "rudidu_dataitem_init: malloc space for dataitem opts"},
        {parse_alarm, "send", "-n", "rudidu_alarm_init: malloc space for alarm opts"},
        {parse_event, "send", "-n", "rudidu_event_init: malloc space for event opts"},
        {parse_action, "subscribe", "-n", "rudidu_action_init: malloc space for action opts"},
        // The file group reports with the action group's text.
        {parse_file, "subscribe", "-n", "rudidu_file_init: malloc space for action opts"},
    };
    // An 8 MiB name, far above the 2 MiB of headroom the cap leaves.
    constexpr std::size_t kHuge = 8u << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Runs in a child process so the address space cap never reaches the test process.
        const testsupport::ChildOutcome child = testsupport::run_in_child([&](const auto &report) {
            Words words({c.sub_command, c.name_option, std::string(kHuge, 'x')});
            // The address space in use now, plus room for the record only.
            long pages = 0;
            // The first field of statm is the program's total size in pages; 0 marks it as
            // unreadable.
            if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1)
                    pages = 0;
                std::fclose(statm);
            }
            // Cap = current size in bytes + 2 MiB. The small record still fits, but the 8 MiB copy
            // cannot.
            const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2u << 20);
            const rlimit limit{cap, cap};
            // Recorded as false when statm was unreadable or `setrlimit` failed. The parent
            // asserts on it before trusting the other facts.
            report("capped", pages > 0 && setrlimit(RLIMIT_AS, &limit) == 0);
            rudidu_cmd entry{};
            report("status", c.parse(words.argc(), words.argv(), &entry));
            // True means the record reached the slot before the copy failed, so the free hook
            // still gets it.
            report("stored", entry.opts != nullptr);
        });
        ASSERT_EQ(child.fact("capped"), 1);
        EXPECT_EQ(child.fact("status"), no_memory);
        EXPECT_EQ(child.fact("stored"), 1);
        EXPECT_EQ(child.err, std::string("ERROR: ") + c.message + " failed!\n");
    }
#endif
}

// ---- alarm, event, action ----

TEST(AlarmOptions, Defaults)
{
    AlarmParse p({"send", "-n", "al"});
    ASSERT_EQ(p.status, ok);
    EXPECT_EQ(p.rec->flags, RUDIDU_ALARM_NAME);
    // Without `-s` the severity is 100, and description and condition stay null.
    EXPECT_EQ(p.rec->severity, 100);
    EXPECT_EQ(p.rec->description, nullptr);
    EXPECT_EQ(p.rec->condition, nullptr);
}

TEST(AlarmOptions, SeverityAndTexts)
{
    AlarmParse letters({"send", "-n", "al", "-s", "abc"});
    // "abc" has no digits and gives 0, but the severity bit is still set.
    EXPECT_EQ(letters.rec->severity, 0);
    EXPECT_EQ(letters.rec->flags, RUDIDU_ALARM_NAME | RUDIDU_ALARM_SEVERITY);

    // Long forms with the value as the next word or after "=". 3000000000 becomes -1294967296, the
    // low 32 bits read as signed.
    AlarmParse all({"send", "--name", "al", "--desc", "d", "--cond=c", "--sev", "3000000000"});
    ASSERT_EQ(all.status, ok) << all.err;
    EXPECT_EQ(all.rec->severity, -1294967296);
    EXPECT_STREQ(all.rec->description, "d");
    EXPECT_STREQ(all.rec->condition, "c");
    // The four bits for name, description, condition and severity.
    EXPECT_EQ(all.rec->flags, 0x0Fu);
}

TEST(EventOptions, NameAndDescription)
{
    // Name and description set the two event bits.
    EventParse p({"send", "-n", "ev", "-d", "what happened"});
    ASSERT_EQ(p.status, ok);
    EXPECT_EQ(p.rec->flags, 0x03u);
    EXPECT_STREQ(p.rec->name, "ev");
    EXPECT_STREQ(p.rec->description, "what happened");
}

TEST(ActionOptions, CommandIsOptional)
{
    // Only the application name is required; with no `-c` the command stays null.
    ActionParse bare({"subscribe", "-n", "app"});
    ASSERT_EQ(bare.status, ok);
    EXPECT_EQ(bare.rec->flags, RUDIDU_ACTION_APPNAME);
    EXPECT_EQ(bare.rec->command, nullptr);

    ActionParse with({"subscribe", "--app", "app", "--co", "run it"});
    ASSERT_EQ(with.status, ok) << with.err;
    EXPECT_EQ(with.rec->flags, 0x03u);
    EXPECT_STREQ(with.rec->command, "run it");

    // A missing name fails after allocation, before the command is copied.
    ActionParse no_name({"subscribe", "-c", "x"});
    EXPECT_EQ(no_name.status, bad_option);
    EXPECT_EQ(no_name.err, "ERROR: Unknown action application name!\n");
    ASSERT_NE(no_name.rec, nullptr);
    EXPECT_EQ(no_name.rec->command, nullptr);
}

// ---- file ----

TEST(FileOptions, LaterDirectionWins)
{
    // The direction flags overwrite one another, so the last of `-U`/`-D` decides.
    FileParse down({"subscribe", "-n", "f", "-U", "-D"});
    EXPECT_EQ(down.rec->direction, RUDIDU_FILE_DOWNLOAD);
    FileParse up({"subscribe", "-n", "f", "--down", "--up"});
    EXPECT_EQ(up.rec->direction, RUDIDU_FILE_UPLOAD);
    // Either order leaves a single direction bit set.
    EXPECT_EQ(up.rec->flags, RUDIDU_FILE_NAME | RUDIDU_FILE_DIRECTION);

    // The parse accepts a missing direction; the run hook is what rejects it.
    FileParse none({"subscribe", "-n", "f"});
    ASSERT_EQ(none.status, ok);
    EXPECT_EQ(none.rec->direction, 0);
    EXPECT_EQ(none.rec->flags, RUDIDU_FILE_NAME);
}

TEST(FileOptions, AllOptions)
{
    // Name, direction, path, time-out and command together set five bits.
    FileParse p({"subscribe", "-n", "f", "-D", "-p", "/tmp", "-T", "45", "-c", "true"});
    ASSERT_EQ(p.status, ok) << p.err;
    EXPECT_EQ(p.rec->flags, 0x1Fu);
    EXPECT_STREQ(p.rec->path, "/tmp");
    EXPECT_EQ(p.rec->timeout, 45);
    EXPECT_STREQ(p.rec->command, "true");
}

TEST(FileOptions, RelativePathIsRejectedForEitherDirection)
{
    // A relative `-p` is refused at parse time whatever the direction.
    for (const char *dir : {"-U", "-D"}) {
        FileParse p({"subscribe", "-n", "f", dir, "-p", "tmp"});
        EXPECT_EQ(p.status, bad_option) << dir;
        EXPECT_EQ(p.err, "ERROR: Need set a absolute path to -p/--path option!\n");
    }
}

// ---- run hooks that stop before calling the command layer ----

std::string run_captured(rudidu_run_hook run, void *opts, int *status)
{
    testing::internal::CaptureStderr();
    *status = run(opts);
    return testing::internal::GetCapturedStderr();
}

TEST(RunChecks, CreateAndSetvalNeedATypedValue)
{
    // Both records parse but fail the run check: one has a value but no type, the other a type but
    // no value.
    DataitemParse untyped({"create", "-n", "a", "-v", "1"});
    DataitemParse no_value({"create", "-n", "a", "-t", "foo"});
    for (auto *p : {&untyped, &no_value}) {
        int st;
        EXPECT_EQ(run_captured(rudidu_dataitem_create, p->rec, &st),
                  "ERROR: rudidu_dataitem_create: Require name, type and value option!\n");
        EXPECT_EQ(st, missing_option);
        EXPECT_EQ(run_captured(rudidu_dataitem_setval, p->rec, &st),
                  "ERROR: rudidu_dataitem_setval: Require name, type and value option!\n");
        EXPECT_EQ(st, missing_option);
    }
}

TEST(RunChecks, NameMissing)
{
    // Zero-initialised records have no name bit set, so each run hook stops at its first check.
    rudidu_dataitem_opts item{};
    rudidu_alarm_opts alarm{};
    rudidu_event_opts event{};
    rudidu_action_opts action{};
    const struct {
        rudidu_run_hook run;
        void *opts;
        const char *message;
    } cases[] = {
        {rudidu_dataitem_subscribe, &item, "ERROR: rudidu_dataitem_subscribe: Require name option!\n"},
        {rudidu_alarm_send, &alarm, "ERROR: rudidu_alarm_send: Require name option!\n"},
        {rudidu_event_send, &event, "ERROR: rudidu_event_send: Require name option!\n"},
        {rudidu_action_subscribe, &action,
         "ERROR: rudidu_action_subscribe: Require applicaiton name option!\n"},
    };
    for (const auto &c : cases) {
        int st;
        EXPECT_EQ(run_captured(c.run, c.opts, &st), c.message);
        EXPECT_EQ(st, missing_option);
    }
}

// The file run hook checks direction, path and the local file system (its
// own checks give status 2).
class FileRunChecks : public ::testing::Test {
protected:
    // `chmod` follows each create because the umask may have stripped bits from the requested
    // modes. 0200 leaves the owner unable to read the file, and 0555 leaves the owner unable to
    // write into the directory.
    void SetUp() override
    {
        regular_ = dir_.path() + "/regular";
        unreadable_ = dir_.path() + "/unreadable";
        read_only_dir_ = dir_.path() + "/read-only";
        close(open(regular_.c_str(), O_CREAT | O_WRONLY, 0600));
        close(open(unreadable_.c_str(), O_CREAT | O_WRONLY, 0200));
        chmod(unreadable_.c_str(), 0200);
        mkdir(read_only_dir_.c_str(), 0555);
        chmod(read_only_dir_.c_str(), 0555);
    }

    // The parse must succeed, so a refusal can only come from the run hook.
    std::string check(std::vector<std::string> words, int *status)
    {
        FileParse p(std::move(words));
        EXPECT_EQ(p.status, ok) << p.err;
        return run_captured(rudidu_file_subscribe, p.rec, status);
    }

    testsupport::ScratchDir dir_;
    std::string regular_, unreadable_, read_only_dir_;
};

TEST_F(FileRunChecks, Refusals)
{
    // Never created; it serves as both a missing upload file and a missing download directory.
    const std::string missing_dir = dir_.path() + "/missing";
    const struct {
        const char *intent;
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {"no direction", {"subscribe", "-n", "f"}, "Require name and --up/--down option!"},
        {"download without -p", {"subscribe", "-n", "f", "-D"}, "Require absolute path option for download!"},
        {"upload of a missing file", {"subscribe", "-n", missing_dir, "-U"}, "upload file name is not existent!"},
        {"upload of a file its owner cannot read", {"subscribe", "-n", unreadable_, "-U"},
         "upload file name is not existent!"},
        {"download into a regular file", {"subscribe", "-n", "f", "-D", "-p", regular_},
         "download file path is not existent!"},
        {"download into a missing directory", {"subscribe", "-n", "f", "-D", "-p", missing_dir},
         "download file path is not existent!"},
        {"download into a directory its owner cannot write", {"subscribe", "-n", "f", "-D", "-p", read_only_dir_},
         "download file path is not existent!"},
    };
    // Every refusal is prefixed with the run hook's name and gives status `bad_option`.
    for (const auto &c : cases) {
        int st;
        EXPECT_EQ(check(c.words, &st), std::string("ERROR: rudidu_file_subscribe: ") + c.message + "\n")
            << c.intent;
        EXPECT_EQ(st, bad_option) << c.intent;
    }
}

TEST_F(FileRunChecks, DebugTraceNamesTheTransfer)
{
    voza_set_debug(1);
    int st;
    // A regular file as the download directory fails the file system check. In debug mode the hook
    // first traces the joined target `<path>/<name>`.
    std::string err = check({"subscribe", "-n", "f", "-D", "-p", regular_}, &st);
    voza_set_debug(0);
    EXPECT_NE(err.find("rudidu_file_subscribe: download " + regular_ + "/f\n"), std::string::npos)
        << err;
    EXPECT_EQ(st, bad_option);
}

} // namespace
