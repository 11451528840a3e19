// The telemetry commands of the command layer against an in-process fake
// agent: what they post, what they print, and what they return.
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "agent/wire.h"
#include "support/fake_agent.h"
#include "voza.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;

// Drives the telemetry calls of the command layer against a fake agent in the same process and
// checks the messages they post, what they print on each stream and their return codes. Each test
// starts after voza_init, with base_ set past the messages init sent. sent() collects what came
// after base_ by sending a status request and waiting until the agent has logged it. answer_posts
// and deliver swap in responders that answer post or subscribe requests with a chosen status, and
// deliver can also write one data record to the subscription channel. The posted_ helpers read the
// object carried in a post message as the struct of its kind.
struct Output {
    std::string out, err;
};

template <typename F>
Output output_of(F &&f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

const eka_tm_data &posted_data(const eka_msg &m)
{
    // The post body's object bytes are read in place, so the caller must already know which kind
    // of object the message carries.
    return *reinterpret_cast<const eka_tm_data *>(m.body.post.object);
}
const eka_tm_alarm &posted_alarm(const eka_msg &m)
{
    return *reinterpret_cast<const eka_tm_alarm *>(m.body.post.object);
}
const eka_tm_object &posted_header(const eka_msg &m)
{
    return *reinterpret_cast<const eka_tm_object *>(m.body.post.object);
}

class ClientTelemetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(voza_init(), 0);
        // Counting starts after init, so init's own messages are never among those sent() returns.
        base_ = agent_.received().size();
    }
    void TearDown() override
    {
        voza_set_debug(0);
        voza_exit();
    }

    // Messages sent since the last call, made certain by a sentinel status
    // request that the agent answers after everything before it.
    std::vector<eka_msg> sent()
    {
        // The test's scripted responder is cleared before the sentinel is sent.
        agent_.set_responder(nullptr);
        size_t before = agent_.received().size();
        testing::internal::CaptureStdout();
        voza_utils_status();
        // The status call's printout is discarded.
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(agent_.wait_for(before + 1));
        std::vector<eka_msg> all = agent_.received();
        // The sentinel must be the last message logged, since it is then cut off the end of the
        // slice.
        EXPECT_EQ(all.back().msg_type, APP_STATUS_REQUEST);
        // From base_ up to, but not including, the sentinel: with base_ 1 and 4 messages logged,
        // messages 1 and 2 are returned.
        std::vector<eka_msg> since(all.begin() + static_cast<long>(base_), all.end() - 1);
        // base_ moves past the sentinel so the next call starts after it.
        base_ = all.size();
        return since;
    }

    void answer_posts(int32_t status)
    {
        agent_.set_responder([status](const eka_msg &req, FakeAgent &a) {
            // Relies on the post request types from data to event forming one contiguous range,
            // and gives each a post response with the chosen status.
            if (req.msg_type >= APP_TM_POST_DATA_REQUEST && req.msg_type <= APP_TM_POST_EVENT_REQUEST) {
                eka_msg r = FakeAgent::make(APP_TM_POST_RESPONSE);
                r.body.post.status = status;
                a.reply_slot0(r);
            } else {
                a.default_respond(req);
            }
        });
    }

    // Accepts a subscription and writes a data record of the given type and
    // value; without a record the agent accepts and never delivers.
    void deliver(int32_t result, std::optional<eka_tm_data> record)
    {
        agent_.set_responder([result, record](const eka_msg &req, FakeAgent &a) {
            if (req.msg_type != APP_TM_SUBSCRIBE_REQUEST) {
                a.default_respond(req);
                return;
            }
            eka_msg r = FakeAgent::make(APP_TM_SUBSCRIBE_RESPONSE);
            r.result = result;
            r.body.tm_sub.subscription_id = 1;
            a.reply_slot0(r);
            // Without a record, the client's wait can end only by its time-out.
            if (result == 0 && record) {
                tm_channel_record rec{};
                rec.object = *record;
                FakeAgent::write_channel(req.body.tm_sub.channel_path, &rec, sizeof rec);
            }
        });
    }

    static eka_tm_data record(int32_t type, double number, int32_t flag, const char *text)
    {
        eka_tm_data d{};
        // Tag and kind mark the record as a telemetry data object, and the name "t" matches the
        // subscribe calls below.
        d.hdr.tag = EKA_TM_OBJECT_TAG;
        d.hdr.kind = EKA_TM_DATA;
        std::strcpy(d.hdr.name, "t");
        std::strcpy(d.text_value, text);
        d.desc.datatype = type;
        // Booleans go in flag and every other type in number; text_value is set whatever the type.
        if (type == EKA_TM_BOOL)
            d.desc.value.flag = flag;
        else
            d.desc.value.number = number;
        return d;
    }

    FakeAgent agent_;
    size_t base_ = 0;
};

// ---- Posting data items ----

TEST_F(ClientTelemetry, CreateAndSetvalPostTheValueOfEachType)
{
    char text[] = "warm";
    struct Case {
        const char *what;
        int type;
        voza_dataitem_value value;
    };
    const Case cases[] = {
        {"double", EKA_TM_DOUBLE, {21.5, false, nullptr}},
        {"bool", EKA_TM_BOOL, {0, true, nullptr}},
        {"string", EKA_TM_STRING, {0, false, text}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Output o = output_of([&] {
            EXPECT_EQ(voza_dataitem_create("temp", 2, c.type, &c.value), 0);
            EXPECT_EQ(voza_dataitem_setval("temp", c.type, &c.value), 0);
        });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        std::vector<eka_msg> msgs = sent();
        // One create and one setval give exactly two posts.
        ASSERT_EQ(msgs.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const eka_msg &m = msgs[i];
            EXPECT_EQ(m.msg_type, APP_TM_POST_DATA_REQUEST);
            EXPECT_EQ(m.body.post.priority, i == 0 ? 2 : 1) << "setval keeps the default priority";
            const eka_tm_data &d = posted_data(m);
            EXPECT_STREQ(d.hdr.name, "temp");
            EXPECT_EQ(d.desc.datatype, c.type);
            // In both posts, the value's post time equals the header's timestamp.
            EXPECT_EQ(d.desc.post_sec, d.hdr.ts_sec);
            if (c.type == EKA_TM_DOUBLE) {
                EXPECT_EQ(d.desc.value.number, 21.5);
            } else if (c.type == EKA_TM_BOOL) {
                EXPECT_EQ(d.desc.value.flag, 1);
            } else {
                EXPECT_STREQ(d.text_value, "warm");
            }
        }
    }
}

TEST_F(ClientTelemetry, CreateWithABadPriorityPostsNothing)
{
    voza_dataitem_value v{1.0, false, nullptr};
    int rc = 0;
    Output o = output_of([&] { rc = voza_dataitem_create("n", 3, EKA_TM_DOUBLE, &v); });
    // Priority 3 is refused with -1000 and a line on each stream, and nothing is posted.
    EXPECT_EQ(rc, -1000);
    EXPECT_EQ(o.out, "Not a valid telemetry priority\n");
    EXPECT_EQ(o.err, "ERROR: Set data item \"n\" priority failed!\n");
    EXPECT_TRUE(sent().empty());
}

TEST_F(ClientTelemetry, UnsupportedTypeCodeIsABadParameter)
{
    voza_dataitem_value v{1.0, false, nullptr};
    for (int create = 0; create < 2; ++create) {
        SCOPED_TRACE(create ? "create" : "setval");
        int rc = 0;
        Output o = output_of([&] {
            // Type code 5 is refused by both calls with -1011 before anything is posted.
            rc = create ? voza_dataitem_create("n", 1, 5, &v) : voza_dataitem_setval("n", 5, &v);
        });
        EXPECT_EQ(rc, -1011);
        EXPECT_EQ(o.err, "ERROR: Not support data item type: 5\nERROR: Set data item \"n\" value failed!\n");
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(ClientTelemetry, MissingNamesAreBadParameters)
{
    voza_dataitem_value v{1.0, false, nullptr};
    struct Case {
        std::function<int()> call;
        const char *err;
    };
    const Case cases[] = {
        {[&] { return voza_dataitem_create(nullptr, 1, 0, &v); }, "ERROR: Create data item: Bad parameters!\n"},
        {[&] { return voza_dataitem_setval(nullptr, 0, &v); }, "ERROR: Empty data item name!\n"},
        {[&] { return voza_dataitem_subscribe(nullptr, 0, 1); }, "ERROR: Empty data item name!\n"},
        {[&] { return voza_alarm_send(nullptr, "d", "c", 1); },
         "ERROR: voza_alarm_send: Empty alarm name parameters!\n"},
        {[&] { return voza_event_send(nullptr, "d"); }, "ERROR: voza_event_send: Empty name parameters!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        int rc = 0;
        Output o = output_of([&] { rc = c.call(); });
        // Each missing name gives -1011 with its own error line and nothing on standard output.
        EXPECT_EQ(rc, -1011);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(ClientTelemetry, RefusedPostsReturnTheCodeWithTheItemsName)
{
    voza_dataitem_value v{1.0, false, nullptr};
    struct Case {
        std::function<int()> call;
        const char *name;
    };
    const Case cases[] = {
        {[&] { return voza_dataitem_create("d1", 1, 0, &v); }, "d1"},
        {[&] { return voza_dataitem_setval("d2", 0, &v); }, "d2"},
        {[&] { return voza_alarm_send("a1", nullptr, nullptr, 0); }, "a1"},
        {[&] { return voza_event_send("e1", nullptr); }, "e1"},
    };
    // The agent's status 3 becomes -1010 for every kind of post, and the error line names the
    // item.
    answer_posts(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        Output o = output_of([&] { rc = c.call(); });
        EXPECT_EQ(rc, -1010);
        EXPECT_EQ(o.err, std::string("ERROR: Post data item \"") + c.name + "\" to cloud failed!\n");
    }
}

// ---- Alarms and events ----

TEST_F(ClientTelemetry, AlarmCarriesItsTextsSeverityAndState)
{
    struct Case {
        const char *description, *condition;
    };
    // A null description and condition are sent as empty strings.
    for (Case c : {Case{nullptr, nullptr}, Case{"too hot", "t > 90"}}) {
        SCOPED_TRACE(c.description ? "with texts" : "without texts");
        EXPECT_EQ(output_of([&] { EXPECT_EQ(voza_alarm_send("overheat", c.description, c.condition, -4), 0); })
                      .err,
                  "");
        std::vector<eka_msg> msgs = sent();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].msg_type, APP_TM_POST_ALARM_REQUEST);
        const eka_tm_alarm &a = posted_alarm(msgs[0]);
        EXPECT_STREQ(a.hdr.name, "overheat");
        EXPECT_STREQ(a.hdr.description, c.description ? c.description : "");
        EXPECT_STREQ(a.condition, c.condition ? c.condition : "");
        // The severity given is copied to both the header and post_severity, and the alarm goes
        // out active, unacknowledged and at priority 1.
        EXPECT_EQ(a.hdr.severity, -4);
        EXPECT_EQ(a.post_severity, -4);
        EXPECT_EQ(a.active, 1);
        EXPECT_EQ(a.ack, 0);
        EXPECT_EQ(a.hdr.priority, 1);
        EXPECT_EQ(a.aux_ref, 0u);
    }
}

TEST_F(ClientTelemetry, EventCarriesItsDescription)
{
    EXPECT_EQ(voza_event_send("boot", "cold start"), 0);
    EXPECT_EQ(voza_event_send("boot2", nullptr), 0);
    std::vector<eka_msg> msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].msg_type, APP_TM_POST_EVENT_REQUEST);
    EXPECT_STREQ(posted_header(msgs[0]).description, "cold start");
    // Events are posted at priority 1 and severity 0.
    EXPECT_EQ(posted_header(msgs[0]).priority, 1);
    EXPECT_EQ(posted_header(msgs[0]).severity, 0);
    EXPECT_STREQ(posted_header(msgs[1]).name, "boot2");
    EXPECT_STREQ(posted_header(msgs[1]).description, "");
}

// ---- Subscribing ----

TEST_F(ClientTelemetry, SubscribePrintsTheValueWithoutANewline)
{
    struct Case {
        const char *what;
        eka_tm_data rec;
        int out_flag;
        const char *printed;
    };
    // Doubles print with six decimals (21.5 as 21.500000), booleans as 0 or 1 and strings as they
    // are, while an out flag of 0 prints nothing.
    const Case cases[] = {
        {"double", record(EKA_TM_DOUBLE, 21.5, 0, ""), 1, "21.500000"},
        {"bool", record(EKA_TM_BOOL, 0, 1, ""), 1, "1"},
        {"false", record(EKA_TM_BOOL, 0, 0, ""), 1, "0"},
        {"string", record(EKA_TM_STRING, 0, 0, "on fire"), 1, "on fire"},
        {"no output", record(EKA_TM_DOUBLE, 21.5, 0, ""), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        deliver(0, c.rec);
        int rc = 1;
        Output o = output_of([&] {
            rc = voza_dataitem_subscribe("t", 30, c.out_flag);
            // No newline follows the value, so stdout is flushed to get it into the capture before
            // the capture ends.
            fflush(stdout);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(ClientTelemetry, SubscribeDebugLinesGoToStandardError)
{
    voza_set_debug(1);
    deliver(0, record(EKA_TM_STRING, 0, 0, "x"));
    Output o = output_of([&] {
        EXPECT_EQ(voza_dataitem_subscribe("t", 0, 1), 0);
        fflush(stdout);
    });
    EXPECT_EQ(o.out, "x");
    // The string item's type, 2, is reported twice on standard error, while only the value goes to
    // standard output.
    EXPECT_EQ(o.err, "Data item \"t\" type: 2\nData item type: 2\n");
}

TEST_F(ClientTelemetry, SubscribeFailuresReturnTheLibrarysCode)
{
    struct Case {
        const char *what;
        int32_t agent_result;
        std::optional<eka_tm_data> rec;
        int rc;
        const char *err;
        int timeout; // short only where the wait is meant to run out
    };
    // Type 9 is none of the types the subscribe call prints, so the record arrives but its type
    // cannot be read.
    eka_tm_data bad_type = record(9, 0, 0, "");
    // The agent's refusal 36 comes back as it is. An accepted subscription with no record gives
    // -1016 once the 1 second runs out. An unknown type gives -1000 with its own line.
    const Case cases[] = {
        {"refused", 36, std::nullopt, 36, "ERROR: Subscribe data item \"t\" failed!\n", 30},
        {"nothing within the time-out", 0, std::nullopt, -1016,
         "ERROR: Subscribe data item \"t\" failed!\n", 1},
        {"unknown type", 0, bad_type, -1000, "ERROR: Get data item \"t\" type failed!\n", 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        deliver(c.agent_result, c.rec);
        int rc = 0;
        Output o = output_of([&] { rc = voza_dataitem_subscribe("t", c.timeout, 1); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(o.err, c.err);
    }
}

} // namespace
