// The simulator's journal must be valid JSON for any bytes a client sends:
// valid UTF-8 comes out as the same text, and a text that is not valid
// UTF-8 comes out with U+FFFD for each stray byte plus "<key>_bytes", the
// exact bytes in hex. Checked by parsing the lines with a JSON library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eka_agent.h"
#include "support/agentsim.h"
#include "support/journal_json.h"
#include "support/process.h"

namespace {

using testsupport::AgentSim;
using testsupport::is_type;
using testsupport::journal_entry;

constexpr const char kReplacement[] = "\xef\xbf\xbd"; // U+FFFD

std::string hex_of(const std::string &bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

struct TextCase {
    const char *what;
    std::string bytes;    // as the client sends them
    std::string expected; // the decoded JSON string
    bool exact;           // valid UTF-8: no "_bytes" sibling
};

std::string fffd(int n)
{
    std::string s;
    while (n-- > 0)
        s += kReplacement;
    return s;
}

const std::vector<TextCase> &cases()
{
    static const std::vector<TextCase> table = {
        {"two-byte letters", "temp\xc3\xa9rature", "temp\xc3\xa9rature", true},
        {"three- and four-byte characters", "\xe2\x98\x95 \xf0\x9d\x84\x9e", "\xe2\x98\x95 \xf0\x9d\x84\x9e", true},
        {"a literal U+FFFD stays a plain string", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b", true},
        {"controls, quote and backslash", "a\tb\x01\"\\\x7f", "a\tb\x01\"\\\x7f", true},
        {"a Latin-1 byte", "caf\xe9", "caf" + fffd(1), false},
        {"a stray continuation byte", "\x80x", fffd(1) + "x", false},
        {"an overlong slash", "\xc0\xaf", fffd(2), false},
        {"a surrogate", "\xed\xa0\x80", fffd(3), false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", fffd(4), false},
        {"a sequence cut short by the end", "ok\xe2\x82", "ok" + fffd(2), false},
        {"a sequence cut short by ASCII", "\xe2\x82" "A", fffd(2) + "A", false},
        {"0xff between valid letters", "\xc3\xa9\xff\xc3\xa9", "\xc3\xa9" + fffd(1) + "\xc3\xa9", false},
    };
    return table;
}

// The member `key` of `object` and its "_bytes" sibling, as the table says.
void expect_text(const nlohmann::ordered_json &object, const std::string &key, const TextCase &c)
{
    ASSERT_TRUE(object.contains(key)) << object.dump();
    ASSERT_TRUE(object[key].is_string()) << object.dump();
    EXPECT_EQ(object[key].get<std::string>(), c.expected);
    if (c.exact)
        EXPECT_FALSE(object.contains(key + "_bytes")) << object.dump();
    else
        EXPECT_EQ(object.value(key + "_bytes", std::string()), hex_of(c.bytes)) << object.dump();
}

TEST(JournalText, AnyBytesFromTheLibraryGiveValidJson)
{
    AgentSim sim;
    ASSERT_TRUE(sim.ok()) << sim.start_error();
    agent_handle *handle = eka_gethandle();
    ASSERT_NE(handle, nullptr);

    // Each case travels as a data item's name and as its string value.
    for (const TextCase &c : cases()) {
        eka_tm_object *item = eka_data_create(c.bytes.c_str());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(eka_tm_setvalue_string(item, "data", c.bytes.c_str()), 0);
        EXPECT_EQ(eka_tm_post(handle, item, 0, nullptr), 0) << c.what;
        eka_tm_destroy(item);
    }
    auto lines = sim.wait_journal_count(
        [](const std::string &line) { return is_type(line, "APP_TM_POST_DATA_REQUEST"); }, cases().size());
    EXPECT_EQ(eka_delete_handle(handle), 0);
    ASSERT_TRUE(lines);

    for (std::size_t i = 0; i < cases().size(); ++i) {
        const TextCase &c = cases()[i];
        SCOPED_TRACE(c.what);
        auto entry = journal_entry((*lines)[i]);
        ASSERT_TRUE(entry) << (*lines)[i];
        const auto &object = (*entry)["object"];
        expect_text(object, "name", c);
        expect_text(object, "value", c);
    }
}

TEST(JournalText, CommandLineTextsReachTheJournalIntact)
{
    AgentSim sim;
    ASSERT_TRUE(sim.ok()) << sim.start_error();
    testsupport::ProcessOptions opts;
    opts.unset = {"RURU_RODEZ"};
    opts.timeout_seconds = 60;
    const TextCase name = cases()[0];  // température
    const TextCase description = cases()[4]; // caf\xe9
    auto r = testsupport::run_rudidu({"event", "send", "-n", name.bytes, "-d", description.bytes}, opts);
    ASSERT_EQ(r.status, 0) << r.err;

    auto line = sim.wait_journal(
        [](const std::string &l) { return is_type(l, "APP_TM_POST_EVENT_REQUEST"); });
    ASSERT_TRUE(line);
    auto entry = journal_entry(*line);
    ASSERT_TRUE(entry) << *line;
    expect_text((*entry)["object"], "name", name);
    expect_text((*entry)["object"], "description", description);
    // `ctl wait` matches the raw line, so a UTF-8 name can be waited for.
    auto waited = sim.ctl({"wait", name.bytes, "5"});
    EXPECT_EQ(waited.status, 0) << waited.err;
}

} // namespace
