// The rudidu binary against the agent simulator: telemetry posts and
// subscriptions, utils show, result codes as exit statuses, the debug
// traces of a whole run, and a failed handle exchange. Each row starts a
// fresh simulator, scripts it, runs rudidu once and reads the journal.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/agentsim.h"
#include "support/journal_json.h"
#include "support/process.h"

namespace {

using testsupport::AgentSim;
using testsupport::is_type;
using testsupport::json_field;

// A field of the first journal line of a message type; an empty key only
// asks that such a line exists, and `absent` that none does.
struct Fact {
    // Message type to look for; only the first journal line whose type matches, as judged by
    // is_type, is ever checked.
    const char *type;
    // Empty means only the presence or absence of the type is checked; otherwise the named JSON
    // field must exist and equal value exactly, so a key with an empty value, as in the default
    // alarm row's condition, demands a present, empty field.
    const char *key = "";
    const char *value = "";
    // When set, key and value are ignored and the fact fails if any line of the type was sent.
    bool absent = false;
};

// One run of rudidu: scripted onto a fresh simulator, then checked on exit status, both streams
// and the journal.
struct Row {
    const char *intent;
    std::vector<std::string> args;
    // Each inner vector holds the words of one ctl call; a non-zero ctl status aborts the row
    // before rudidu runs.
    std::vector<std::vector<std::string>> script; // ctl commands before the run
    int status;                                   // as the shell sees it
    // Expected tail of stdout; an empty value instead asks that stdout contains no "ERROR" at all.
    std::string out;
    // Compared exactly, so debug traces and error lines must match character for character.
    std::string err;
    // Checked one by one against the journal read after the simulator has stopped.
    std::vector<Fact> journal;
    const char *debug = nullptr; // RURU_RODEZ, unset when null
};

// Lets gtest show a row by its intent in failure messages instead of dumping the struct's bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.intent; }

// Shared fact that no data post reached the agent, for the row whose option check fails only after
// the handle was obtained.
const Fact no_post{"APP_TM_POST_DATA_REQUEST", "", "", true};
const std::string require_typed =
    "ERROR: rudidu_dataitem_create: Require name, type and value option!\n";
const std::string subscribe_failed = "ERROR: Subscribe data item \"temp\" failed!\n";

// In the first row, 3000000000 does not fit 32 bits, and 3000000000 - 4294967296 = -1294967296 is
// the value the journal must show.
const Row rows[] = {
    {"create: an int keeps its low 32 bits, the priority is sent",
     {"dataitem", "create", "-n", "temp", "-t", "int", "-v", "3000000000", "-p", "high"}, {}, 0, "", "",
     {{"APP_TM_POST_DATA_REQUEST", "name", "temp"},
      {"APP_TM_POST_DATA_REQUEST", "priority", "2"},
      {"APP_TM_POST_DATA_REQUEST", "datatype", "double"},
      {"APP_TM_POST_DATA_REQUEST", "value", "-1294967296"}}},
    {"setval: a string value", {"dataitem", "setval", "-n", "s", "--type=string", "--value", "hi there"}, {},
     0, "", "",
     {{"APP_TM_POST_DATA_REQUEST", "datatype", "string"},
      {"APP_TM_POST_DATA_REQUEST", "value", "hi there"},
      {"APP_TM_POST_DATA_REQUEST", "priority", "1"}}},
    {"setval: bool 2 is true", {"dataitem", "setval", "-n", "b", "-t", "bool", "-v", "2"}, {}, 0, "", "",
     {{"APP_TM_POST_DATA_REQUEST", "datatype", "bool"}, {"APP_TM_POST_DATA_REQUEST", "value", "true"}}},
    {"create without -t: status 1 after the handle was opened and released",
     {"dataitem", "create", "-n", "a", "-v", "1"}, {}, 1, "", require_typed,
     {{"APP_HANDLE_REQUEST"}, {"APP_REPLY_QUEUE_DELETE_REQUEST"}, no_post}},
    {"alarm: severity 100 by default", {"alarm", "send", "-n", "al"}, {}, 0, "", "",
     {{"APP_TM_POST_ALARM_REQUEST", "name", "al"},
      {"APP_TM_POST_ALARM_REQUEST", "severity", "100"},
      {"APP_TM_POST_ALARM_REQUEST", "condition", ""}}},
    {"alarm: severity without digits is 0",
     {"alarm", "send", "-n", "al", "-s", "abc", "-d", "desc", "-c", "cond"}, {}, 0, "", "",
     {{"APP_TM_POST_ALARM_REQUEST", "severity", "0"},
      {"APP_TM_POST_ALARM_REQUEST", "description", "desc"},
      {"APP_TM_POST_ALARM_REQUEST", "condition", "cond"}}},
    {"event with a description", {"event", "send", "-n", "ev", "-d", "it happened"}, {}, 0, "", "",
     {{"APP_TM_POST_EVENT_REQUEST", "name", "ev"},
      {"APP_TM_POST_EVENT_REQUEST", "description", "it happened"}}},
    {"a refused post: the shell sees -1010 as 14", {"event", "send", "-n", "ev"},
     {{"verdict", "ev", "3"}}, 14, "", "ERROR: Post data item \"ev\" to cloud failed!\n",
     {{"APP_TM_POST_EVENT_REQUEST"}}},
    {"utils show prints the status text", {"utils", "show"}, {{"status-text", "all", "good"}}, 0,
     "\nall good\n", "", {{"APP_STATUS_REQUEST"}}},
    {"utils show passes the agent's result through (-1016 -> 8)", {"utils", "show", "-x"},
     {{"status-text", "busy"}, {"status-result", "-1016"}}, 8, "\nbusy\n", "", {{"APP_STATUS_REQUEST"}}},
    {"debug mode: parse traces and the return trace", {"event", "send", "-n", "ev"}, {}, 0, "",
     "Parse opt: c=0x6e(n), optopt=0, optarg=\"ev\" optind=3\n"
     "Parse opt: name=ev, desc=\"(null)\"\n"
     "## Return: 0 ##\n",
     {{"APP_TM_POST_EVENT_REQUEST"}}, "1"},
    {"subscribe prints the new value, then runs the command",
     {"dataitem", "subscribe", "-n", "temp", "-o", "-c", "echo ran"},
     {{"set", "temp", "double", "21.5"}, {"auto", "temp", "0"}}, 0, "21.500000ran\n", "",
     {{"APP_TM_SUBSCRIBE_REQUEST", "item_name", "temp"}}},
    {"a refused subscription runs no command", {"dataitem", "subscribe", "-n", "temp", "-c", "echo ran"},
     {{"refuse-subscribe", "temp", "-1000", "0"}}, 24, "", subscribe_failed,
     {{"APP_TM_SUBSCRIBE_REQUEST"}}},
    {"a failing command after the change: -1000 -> 24",
     {"dataitem", "subscribe", "-n", "temp", "-c", "exit 3"},
     {{"set", "temp", "bool", "1"}, {"auto", "temp", "0"}}, 24, "",
     "ERROR: System run \"exit 3\" failed!\n", {{"APP_TM_SUBSCRIBE_DONE"}}},
    {"the handle exchange fails: status 6, free still runs", {"utils", "show"},
     {{"reply-type", "APP_HANDLE_REQUEST", "30"}}, 6, "", "ERROR: Get Agent Handle failed!\n",
     {{"APP_HANDLE_REQUEST"}, {"APP_STATUS_REQUEST", "", "", true}}},
};

class CliAgent : public ::testing::TestWithParam<Row> {};

TEST_P(CliAgent, Row)
{
    const Row &row = GetParam();
    // A new simulator per row, so scripted state and journal lines never carry over between rows.
    AgentSim sim;
    ASSERT_TRUE(sim.ok()) << sim.start_error();
    for (const auto &words : row.script) {
        auto r = sim.ctl(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.err;
    }

    testsupport::ProcessOptions opts;
    // Debug rows set RURU_RODEZ to the row's value; all others unset it so an inherited value
    // cannot add traces to stderr.
    if (row.debug)
        opts.env = {std::string("RURU_RODEZ=") + row.debug};
    else
        opts.unset = {"RURU_RODEZ"};
    opts.timeout_seconds = 60;
    auto r = testsupport::run_rudidu(row.args, opts);
    // A hung run has no meaningful status or output, so the row stops here.
    ASSERT_FALSE(r.timed_out);

    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    // The library may add its own lines on standard output; ours come last.
    if (row.out.empty()) {
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    } else {
        // The size check comes first so compare never gets a start position past the end; for the
        // -x status row, "\nbusy\n" must be the last six characters of stdout.
        EXPECT_TRUE(r.out.size() >= row.out.size() &&
                    r.out.compare(r.out.size() - row.out.size(), row.out.size(), row.out) == 0)
            << r.out;
    }

    // The free hook's delete notice is the last message of a run that
    // obtained a handle.
    if (row.status != 6) {
        // Waiting for the delete notice before stopping makes sure the whole run reached the
        // journal; the status-6 row, whose handle exchange fails, is skipped by the test above.
        EXPECT_TRUE(sim.wait_journal("APP_REPLY_QUEUE_DELETE_REQUEST"));
    }
    // The journal is read only after the simulator has stopped.
    ASSERT_TRUE(sim.stop());
    const auto journal = sim.journal();
    for (const Fact &fact : row.journal) {
        std::optional<std::string> line;
        // Only the first line of each type counts; later lines of the same type are never
        // examined.
        for (const auto &l : journal)
            if (is_type(l, fact.type)) {
                line = l;
                break;
            }
        if (fact.absent) {
            // The streamed message, and so the dereference, is only evaluated when the expectation
            // fails, which is exactly when a line was found.
            EXPECT_FALSE(line) << fact.type << " was sent: " << *line;
            continue;
        }
        // A missing type aborts the remaining facts of the row, since there is no line to read
        // fields from.
        ASSERT_TRUE(line) << "no " << fact.type;
        if (*fact.key) {
            // json_field yields an optional, so a missing field fails the same way as a wrong
            // value.
            EXPECT_EQ(json_field(*line, fact.key), std::optional<std::string>(fact.value))
                << fact.type << "." << fact.key << " in " << *line;
        }
    }
}

// One test instance per entry of rows; PrintTo puts the intent into messages.
INSTANTIATE_TEST_SUITE_P(Rows, CliAgent, ::testing::ValuesIn(rows));

} // namespace
