// The rudidu command line without an agent: help, dispatch, exit statuses,
// the debug switch and every option error that stops before the agent
// handle is opened. Each row runs the built binary once.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "rudidu_version.h"
#include "support/process.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::run_process;

// How a row's expected text is compared with what the program wrote.
enum class Match {
    // The whole stream must equal the expected text.
    exact,
    // The rows using it leave the diagnostic's wording unpinned and check only the program's own
    // last line.
    suffix,   // ends with the expected text (a C library diagnostic comes first)
    // Lines need not be adjacent, so a help text with other lines between them still passes.
    contains, // every line of the expected text occurs in this order
};

// One invocation of the binary: its words, environment, expected exit status and the expected text
// of both streams.
struct Row {
    const char *intent;
    std::vector<std::string> args;
    std::vector<std::string> env; // "RURU_RODEZ=..."; the variable is unset otherwise
    int status;
    std::string out;
    std::string err;
    // Both default to exact; only a few rows relax one stream.
    Match out_match = Match::exact;
    Match err_match = Match::exact;
};

// The compiler's date and time forms: "Jul  4 2016 02:27:58".
bool stamp_form(std::string_view s)
{
    // Template of the stamp: A an upper-case letter, a a lower-case letter, D a space or 1 to 3, d
    // and 9 any digit, every other character literal. In "Jul  4 2016 02:27:58", J fits A, u and l
    // fit a, the padded day gives a space for D then 4 for d, and the rest are digits, spaces and
    // colons.
    constexpr std::string_view shape = "Aaa Dd 9999 99:99:99";
    // Any other length, such as a day without its padding, fails before the walk over characters.
    if (s.size() != shape.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i], want = shape[i];
        // Chooses the test by the template character; the last branch covers the literal spaces
        // and colons.
        bool fits = want == 'A'   ? (c >= 'A' && c <= 'Z')
                    : want == 'a' ? (c >= 'a' && c <= 'z')
                    : want == 'D' ? (c == ' ' || (c >= '1' && c <= '3'))
                    : want == 'd' || want == '9' ? (c >= '0' && c <= '9')
                                                 : c == want;
        if (!fits)
            return false;
    }
    return true;
}

// The banner's build stamp varies; check its form and replace it.
std::string normalise_banner(std::string text)
{
    // RUDIDU_VERSION is pasted into the literal, so the head only matches output carrying the
    // version this test was built with.
    const std::string_view head = "          rudidu:" RUDIDU_VERSION " @[";
    // Every occurrence is visited; searching again from at + 1 stays valid after a replacement,
    // because the replaced part lies after the head.
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        // The stamp runs from just after "@[" up to the first "]\n".
        size_t start = at + head.size(), end = text.find("]\n", start);
        // A stamp of the wrong form is left in place, so the exact comparison with banner later
        // fails instead of hiding it.
        if (end != std::string::npos && stamp_form(std::string_view(text).substr(start, end - start)))
            text.replace(start, end - start, "BUILD");
    }
    return text;
}

// Splits lines into newline-terminated pieces and finds each in text after the end of the previous
// match; pieces need not be adjacent. For "a\nb\n" it finds "a\n", then looks for "b\n" only
// beyond it. An empty lines string is always contained.
bool contains_in_order(const std::string &text, const std::string &lines)
{
    size_t at = 0, start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        // The piece keeps its newline, so a match must end a line; a last piece without one takes
        // the rest of lines, and a piece that is just "\n" matches any later line end.
        std::string line = lines.substr(start, end == std::string::npos ? end : end - start + 1);
        at = text.find(line, at);
        if (at == std::string::npos)
            return false;
        // The search resumes after the whole match, so two equal pieces need two separate
        // occurrences.
        at += line.size();
        start = end == std::string::npos ? lines.size() : end + 1;
    }
    return true;
}

// Checks one stream with the chosen match and names the stream on failure; EXPECT is used so both
// streams are always checked.
void expect_text(const std::string &actual, const std::string &expected, Match how,
                 const char *stream)
{
    switch (how) {
    case Match::exact:
        EXPECT_EQ(actual, expected) << stream;
        break;
    case Match::suffix:
        // The size is checked first so compare never gets a start position beyond the end.
        EXPECT_TRUE(actual.size() >= expected.size() &&
                    actual.compare(actual.size() - expected.size(), expected.size(), expected) == 0)
            << stream << " was:\n" << actual << "\nexpected to end with:\n" << expected;
        break;
    case Match::contains:
        EXPECT_TRUE(contains_in_order(actual, expected))
            << stream << " was:\n" << actual << "\nexpected to contain:\n" << expected;
        break;
    }
}

// The banner as it reads after normalise_banner has put BUILD in place of the stamp.
const std::string banner = "============================================================\n"
                           "          rudidu:" RUDIDU_VERSION " @[BUILD]\n"
                           "============================================================\n";

// Full top-level help, compared exactly, so tabs, spacing and blank lines all count.
const std::string top_help = banner + "Usage: rudidu <cmd-group> <sub-cmd> [options ...]\n"
                                      "\n"
                                      "Command groups:\n"
                                      "\tdataitem <sub-cmd> [options ...]\n"
                                      "\t\tData item related commands\n"
                                      "\talarm <sub-cmd> [options ...]\n"
                                      "\t\tAlarm related commands\n"
                                      "\tevent <sub-cmd> [options ...]\n"
                                      "\t\tEvent related commands\n"
                                      "\taction <sub-cmd> [options ...]\n"
                                      "\t\tAction related commands\n"
                                      "\tfile <sub-cmd> [options ...]\n"
                                      "\t\tFile related commands\n"
                                      "\tutils <sub-cmd> [options ...]\n"
                                      "\t\tOther misc commands\n"
                                      "\n"
                                      "Please try to set \"RURU_RODEZ=1\" to run rudidu in debug mode.\n"
                                      "\n"
                                      "Please try \"rudidu <cmd-group> help\" for more information.\n"
                                      "\n";

// The trailing space after the description option's colon is part of the expected output.
const std::string event_help = banner + "Usage: rudidu event <sub-cmd> [options ...]\n"
                                        "\n"
                                        "Sub commands:\n"
                                        "\tsend <-n name> [-d desc]\n"
                                        "\t\tSent event\n"
                                        "\thelp\n"
                                        "\t\tShow this help menu\n"
                                        "\n"
                                        "Options:\n"
                                        "\t-n/--name <name>:\n"
                                        "        \tevent name.\n"
                                        "\t-d/--description <desc>: \n"
                                        "        \tevent description string.\n"
                                        "\n";

// The Options heading is followed only by a blank line, since no utils option is listed.
const std::string utils_help = banner + "Usage: rudidu utils <sub-cmd> [options ...]\n"
                                        "\n"
                                        "Sub commands:\n"
                                        "\tshow\n"
                                        "\t\tShow agent status\n"
                                        "\thelp\n"
                                        "\t\tShow this help menu\n"
                                        "\n"
                                        "Options:\n"
                                        "\n";

// The options appear in the order this help prints them, which the row checks exactly.
const std::string file_help =
    banner + "Usage: rudidu file <sub-cmd> [options ...]\n"
             "\n"
             "Sub commands:\n"
             "\tsubscribe <-n name> --up/--down [-p abs-path] [-c command] [-T timeout]\n"
             "\t\tSubscribe file upload/download to/from the cloud\n"
             "\thelp\n"
             "\t\tShow this help menu\n"
             "\n"
             "Options:\n"
             "\t-n/--name <name>:\n"
             "        \tFile name to be uploaded or downloaded.\n"
             "\t-U/--up:\n"
             "        \tFor file upload subscription.\n"
             "\t-D/--down:\n"
             "        \tFor file download subscription.\n"
             "\t-p/--path:\n"
             "        \tFile download subscription absolute path.\n"
             "\t-c/--cmd <command-line>: \n"
             "\t\tCommand line to be executed after the\n"
             "\t\tfile upload/download subscription return.\n"
             "\t-T/--timeout <seconds>: \n"
             "\t\tSeconds for the upload/download timeout.\n"
             "\n";

// Key lines of the remaining group helps (compared in order).
const std::string dataitem_help_lines =
    "Usage: rudidu dataitem <sub-cmd> [options ...]\n"
    "\tcreate <-n name> <-t type> <-v val> [-p prio]\n"
    "\t\tCreate a new data item\n"
    "\tsetval <-n name> <-t type> <-v val>\n"
    "\tsubscribe <-n name> [-o] [-c command ][-T seconds]\n"
    "\t\tSubcribe data item changes in cloud\n"
    "\thelp\n"
    "\nOptions:\n"
    "\t-n/--name <name>:\n        \tdata item name, new or existent.\n"
    "\t-p/--priority <prio>:\n        \tdata item priority: low/medium/high.\n"
    "        \tDefault priority is low.\n"
    "\t-c/--command <command line>:\n"
    "\t-o/--out:\n"
    "\t-T/--timeout <seconds>:\n        \tdata item subscription timeout in seconds.\n"
    "\t\tIf not set or set to 0, then wait for ever.\n"
    "\n";

// Only key lines of the alarm help, checked with Match::contains, so other lines may come between
// them.
const std::string alarm_help_lines =
    "Usage: rudidu alarm <sub-cmd> [options ...]\n"
    "\tsend <-n name> [-d desc] [-c cond] [-s severity]\n"
    "\t\tSend an alarm to cloud\n"
    "\t-d/--description <desc>:\n        \talarm description string which is optional.\n"
    "\t-s/--severity <severity>:\n        \talarm severity value, default is 100\n";

// Key lines of the action help, in the order they must appear, with other lines allowed between.
const std::string action_help_lines =
    "Usage: rudidu action <sub-cmd> [options ...]\n"
    "\tsubscribe <-n appname> [-c cmd]\n"
    "\t\tSubscribe an action which execute a application\n"
    "\t-n/--appname <appname>:\n"
    "        \tApplication name which the action will execute.\n"
    "\t-c/--command <cmd>: \n"
    "\t\tthe default command is \"<appname> [args...]\".\n";

// Both error lines plus a closing blank line, expected on stderr with status 2.
const std::string too_few = "ERROR: Too few parameters!\n"
                            "ERROR: Please try \"rudidu help\" for more help.\n\n";

// Message for a first word that is neither a help spelling nor a known group, quoted as typed; the
// rows expect status 3.
std::string unknown_group(const std::string &word)
{
    return "ERROR: Command group \"" + word + "\" is not supported!\n"
           "ERROR: Please try \"rudidu help\" for more help.\n\n";
}

// The last line of each option error; element is the whole command-line word, so a cluster such as
// "-ox" is quoted entire.
std::string option_error(const std::string &element)
{
    return "ERROR: Option \"" + element + "\" has no value or is not supported!\n";
}

// Shared by the unknown sub-command rows, which differ only in whether debug mode appends
// return_4.
const std::string unknown_foo = "ERROR: Sub command \"foo\" is not supported by dataitem!\n";
// Trace printed last in debug mode; its absence from a row shows debug stayed off.
const std::string return_4 = "## Return: 4 ##\n";

// Each group of rows checks one part of dispatch; in the debug rows the parse traces come before
// the C library's diagnostic and the return trace comes last.
const Row rows[] = {
    // Top-level help: three spellings, further words do not matter.
    {"help word", {"help"}, {}, 0, top_help, ""},
    {"--help word", {"--help"}, {}, 0, top_help, ""},
    {"-h with more words", {"-h", "dataitem", "create"}, {}, 0, top_help, ""},
    // Near misses are looked up as groups.
    {"--h is not help", {"--h", "x"}, {}, 3, "", unknown_group("--h")},
    {"HELP is case-sensitive", {"HELP", "x"}, {}, 3, "", unknown_group("HELP")},

    // Too few words.
    {"no arguments", {}, {}, 2, "", too_few},
    {"group without sub-command", {"dataitem"}, {}, 2, "", too_few},

    // Unknown group: no return trace even in debug mode.
    {"unknown group in debug mode", {"foo", "bar"}, {"RURU_RODEZ=1"}, 3, "", unknown_group("foo")},
    // Unknown sub-command: return trace only in debug mode.
    {"unknown sub-command", {"dataitem", "foo"}, {}, 4, "", unknown_foo},
    {"unknown sub-command in debug mode", {"dataitem", "foo"}, {"RURU_RODEZ=1"}, 4, "",
     unknown_foo + return_4},
    {"--help as sub-command", {"dataitem", "--help"}, {}, 4, "",
     "ERROR: Sub command \"--help\" is not supported by dataitem!\n"},

    // RURU_RODEZ: only a leading digit 1 switches debug on.
    {"RURU_RODEZ=10", {"dataitem", "foo"}, {"RURU_RODEZ=10"}, 4, "", unknown_foo + return_4},
    {"RURU_RODEZ=1x", {"dataitem", "foo"}, {"RURU_RODEZ=1x"}, 4, "", unknown_foo + return_4},
    {"RURU_RODEZ=0", {"dataitem", "foo"}, {"RURU_RODEZ=0"}, 4, "", unknown_foo},
    {"RURU_RODEZ empty", {"dataitem", "foo"}, {"RURU_RODEZ="}, 4, "", unknown_foo},
    {"RURU_RODEZ=yes", {"dataitem", "foo"}, {"RURU_RODEZ=yes"}, 4, "", unknown_foo},

    // Group helps, generated from the tables.
    {"event help", {"event", "help"}, {}, 0, event_help, ""},
    {"event help ignores further words", {"event", "help", "-x", "more"}, {}, 0, event_help, ""},
    {"utils help has an empty options list", {"utils", "help"}, {}, 0, utils_help, ""},
    {"file help keeps its own option order", {"file", "help"}, {}, 0, file_help, ""},
    {"dataitem help", {"dataitem", "help"}, {}, 0, dataitem_help_lines, "", Match::contains},
    {"alarm help", {"alarm", "help"}, {}, 0, alarm_help_lines, "", Match::contains},
    {"action help", {"action", "help"}, {}, 0, action_help_lines, "", Match::contains},
    {"help in debug mode ends with the return trace", {"utils", "help"}, {"RURU_RODEZ=1"}, 0,
     utils_help, "## Return: 0 ##\n"},

    // Option errors name the command-line element that holds the option;
    // the C library's own diagnostic comes first.
    {"unrecognised short option", {"event", "send", "-n", "a", "-x"}, {}, 2, "",
     "send: invalid option -- 'x'\n" + option_error("-x")},
    {"missing value of the last option", {"event", "send", "-n"}, {}, 2, "",
     "send: option requires an argument -- 'n'\n" + option_error("-n")},
    {"unrecognised long option", {"event", "send", "--bogus", "-n", "a"}, {}, 2, "",
     "send: unrecognized option '--bogus'\n" + option_error("--bogus")},
    {"unknown letter at the end of a cluster", {"dataitem", "create", "-n", "a", "-ox"}, {}, 2, "",
     "create: invalid option -- 'x'\n" + option_error("-ox")},
    {"unknown letter at the start of a cluster", {"dataitem", "create", "-xo", "-n", "a"}, {}, 2,
     "", "create: invalid option -- 'x'\n" + option_error("-xo")},
    {"unknown option after a non-option word", {"dataitem", "create", "word", "-x"}, {}, 2, "",
     "create: invalid option -- 'x'\n" + option_error("-x")},
    {"unknown option after -x-like value", {"dataitem", "create", "-n", "-x", "-q"}, {}, 2, "",
     "create: invalid option -- 'q'\n" + option_error("-q")},
    {"missing value at the end of a cluster", {"dataitem", "create", "-on"}, {}, 2, "",
     "create: option requires an argument -- 'n'\n" + option_error("-on")},
    {"missing value of a long option", {"dataitem", "subscribe", "-n", "a", "--timeout"}, {}, 2, "",
     "subscribe: option '--timeout' requires an argument\n" + option_error("--timeout")},
    {"value given to a flag", {"dataitem", "create", "-n", "a", "--out=1"}, {}, 2, "",
     option_error("--out=1"), Match::exact, Match::suffix},
    {"--t is ambiguous between type and timeout", {"dataitem", "create", "-n", "a", "--t", "int"},
     {}, 2, "", option_error("--t"), Match::exact, Match::suffix},
    {"--cmd is no prefix of --command", {"file", "subscribe", "-n", "f", "-U", "--cmd", "true"}, {},
     2, "", "subscribe: unrecognized option '--cmd'\n" + option_error("--cmd")},
    {"option error in debug mode", {"event", "send", "-n", "a", "-x"}, {"RURU_RODEZ=1"}, 2, "",
     "Parse opt: c=0x6e(n), optopt=0, optarg=\"a\" optind=3\n"
     "send: invalid option -- 'x'\n"
     "Parse opt: c=0x3f(?), optopt=78, optarg=\"(null)\" optind=4\n" +
         option_error("-x") + "## Return: 2 ##\n"},

    // Mandatory options and value checks, in the order name, priority, type.
    {"dataitem without -n", {"dataitem", "create", "-t", "int", "-v", "1", "-p", "bogus"}, {}, 2,
     "", "ERROR: Unknown data item name!\n"},
    {"priority is case-sensitive", {"dataitem", "create", "-n", "a", "-p", "LOW"}, {}, 2, "",
     "ERROR: Bad data item priority parameter!\n"},
    {"priority checked before type", {"dataitem", "setval", "-n", "a", "-p", "x", "-t", "x", "-v", "1"},
     {}, 2, "", "ERROR: Bad data item priority parameter!\n"},
    {"subscribe shares the priority check", {"dataitem", "subscribe", "-n", "a", "-p", "bogus"}, {},
     2, "", "ERROR: Bad data item priority parameter!\n"},
    {"type is case-sensitive", {"dataitem", "create", "-n", "a", "-t", "Double", "-v", "1"}, {}, 2,
     "", "ERROR: Not supported data item type parameter!\n"},
    {"alarm without -n", {"alarm", "send", "-d", "desc", "-s", "5"}, {}, 2, "",
     "ERROR: Unknown alarm name!\n"},
    {"event without -n", {"event", "send", "-d", "desc"}, {}, 2, "", "ERROR: Unknown event name!\n"},
    {"action -c without -n", {"action", "subscribe", "-c", "true"}, {}, 2, "",
     "ERROR: Unknown action application name!\n"},
    {"file without -n", {"file", "subscribe", "-D", "-p", "/tmp"}, {}, 2, "",
     "ERROR: Empty file name!\n"},
    {"file -p must be absolute, also for an upload", {"file", "subscribe", "-n", "f", "-U", "-p", "tmp"},
     {}, 2, "", "ERROR: Need set a absolute path to -p/--path option!\n"},
    {"file summary trace in debug mode", {"file", "subscribe", "-n", "f", "-U", "-p", "tmp"},
     {"RURU_RODEZ=1"}, 2, "",
     "Parse opt: name=f, direct=1, timeout=(null), path=\"tmp\"\n"
     "ERROR: Need set a absolute path to -p/--path option!\n## Return: 2 ##\n",
     Match::exact, Match::contains},
    {"dataitem summary trace in debug mode", {"dataitem", "create", "-n", "a", "-p", "x"},
     {"RURU_RODEZ=1"}, 2, "",
     "Parse opt: name=a, prio=x, type=(null), val=\"(null)\", timeout=\"(null)\"\n"
     "ERROR: Bad data item priority parameter!\n## Return: 2 ##\n",
     Match::exact, Match::contains},
};

// Lets gtest show a row by its intent in failure messages.
void PrintTo(const Row &row, std::ostream *os) { *os << row.intent; }

class CliDispatch : public ::testing::TestWithParam<Row> {};

TEST_P(CliDispatch, Row)
{
    const Row &row = GetParam();
    // argv[0] is the built binary's path from program_path; the row's words follow it.
    std::vector<std::string> argv{testsupport::program_path("RUDIDU_BIN")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessOptions opts;
    opts.env = row.env;
    // Rows without environment run with RURU_RODEZ unset, so a value from the shell running the
    // tests cannot turn debug traces on.
    if (row.env.empty())
        opts.unset = {"RURU_RODEZ"};
    opts.timeout_seconds = 20; // none of these rows may reach the agent

    auto r = run_process(argv, opts);
    // Failures below carry the row's intent as well as the parameter index.
    SCOPED_TRACE(row.intent);
    // A timeout leaves no status or output worth comparing.
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, row.status);
    // The expected texts hold the banner only on stdout, so only stdout is normalised before
    // comparing.
    expect_text(normalise_banner(r.out), row.out, row.out_match, "stdout");
    expect_text(r.err, row.err, row.err_match, "stderr");
}

// One test instance per row; PrintTo shows its intent in messages.
INSTANTIATE_TEST_SUITE_P(Rows, CliDispatch, ::testing::ValuesIn(rows));

// The banner's build stamp has the compiler's date and time forms.
TEST(CliBanner, BuildStampForm)
{
    // Runs with default options; the check below only needs the banner line to appear somewhere in
    // stdout.
    auto r = run_process({testsupport::program_path("RUDIDU_BIN"), "help"});
    // The leading newline ties the match to the banner's middle line; if the stamp's form did not
    // fit, BUILD would be missing and the search fails.
    EXPECT_NE(normalise_banner(r.out).find("\n          rudidu:" RUDIDU_VERSION " @[BUILD]\n"), std::string::npos)
        << r.out;
}

} // namespace
