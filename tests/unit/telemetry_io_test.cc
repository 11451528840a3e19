// Telemetry post and subscribe against an in-process fake agent.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/wire.h"
#include "eka_agent.h"
#include "support/fake_agent.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;

// Lets std::unique_ptr free telemetry objects through eka_tm_destroy, so each object a test
// creates is released even when an ASSERT ends the test early.
struct ObjectDeleter {
    void operator()(eka_tm_object *o) const { eka_tm_destroy(o); }
};
using Object = std::unique_ptr<eka_tm_object, ObjectDeleter>;

// Views the object as eka_tm_data so tests can read the header, descriptor and text fields a
// subscription fills in. Every caller passes an object made with "data-tm".
eka_tm_data *data_of(eka_tm_object *o) { return reinterpret_cast<eka_tm_data *>(o); }
// Gives a pointer as a plain integer, for comparison with the descriptor fields that store
// addresses as numbers (name_ref, value.address).
uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Runs f while gtest captures standard output and returns what was printed. The library prints its
// diagnostics on stdout, so tests compare the text exactly, and "" means the call was silent.
template <typename F>
std::string stdout_of(F &&f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Lists the channel directory without "." and "..". Tests expect it to be empty after every
// subscribe, success or failure, to show that the channel was removed. A directory that cannot be
// opened also yields an empty list.
std::vector<std::string> channel_dir_entries()
{
    std::vector<std::string> names;
    if (DIR *d = opendir(kChannelDir)) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Builds the channel path the library is expected to send: "/<dir>/<item>-<ppid>-<pid>-0", ids in
// hex. For example, parent 1 and pid 1234 give "...-1-4d2-0". The size limit of sizeof buf - 1
// leaves room for at most sizeof buf - 2 characters.
std::string expected_channel(const std::string &item)
{
    char buf[kChannelPathBuf];
    // The path is cut to 126 characters, as the channel name helper does.
    std::snprintf(buf, sizeof buf - 1, "/%s/%s-%x-%x-%x", kChannelDir, item.c_str(),
                  static_cast<unsigned>(getppid()), static_cast<unsigned>(getpid()), 0u);
    return buf;
}

// What the fake agent does with a subscription request.
struct SubscribeScript {
    // When false, the agent swallows the request, so the library's wait for a response runs out.
    bool respond = true;
    // Message type of the reply; setting another type tests how a wrong reply is handled.
    int32_t type = APP_TM_SUBSCRIBE_RESPONSE;
    // A nonzero result makes subscribe fail and return this value.
    int32_t result = 0;
    // Used with a failing result: when nonzero, the library prints its strerror text.
    int32_t error_number = 0;
    // Only a positive id makes the library send APP_TM_SUBSCRIBE_DONE afterwards; 0 and negative
    // ids send nothing more.
    int32_t subscription_id = 5;
    // When empty, nothing is written to the channel, so the library waits for a record until it
    // times out.
    std::optional<tm_channel_record> record; // written into the channel
};

// Builds a record as the agent would send it. The whole record is first filled with 0xEE, so any
// byte outside the object that the library copied would show up. name_ref gets a foreign value so
// tests can see the library point it at the caller's own name field. name and text must fit their
// fields, since strcpy is used.
tm_channel_record record_with(const char *name, int32_t type, const void *value, size_t len,
                              const char *text = "")
{
    tm_channel_record rec;
    std::memset(&rec, 0xEE, sizeof rec); // the agent's bytes, not ours
    eka_tm_data &d = rec.object;
    std::memset(&d, 0, sizeof d);
    d.hdr.tag = EKA_TM_OBJECT_TAG;
    d.hdr.kind = EKA_TM_DATA;
    std::strcpy(d.hdr.name, name);
    std::strcpy(d.text_value, text);
    d.hdr.priority = 2;
    d.hdr.ts_sec = 1700000000;
    d.desc.name_ref = 0xdeadbeef; // the agent's own addresses
    d.desc.datatype = type;
    // Value bytes are filled with 0x11 before len bytes are written. A 4-byte bool therefore
    // leaves four 0x11 bytes behind, and the 8-byte comparison in the subscribe test checks that
    // all of them are copied unchanged.
    std::memset(&d.desc.value, 0x11, sizeof d.desc.value);
    std::memcpy(&d.desc.value, value, len);
    return rec;
}

// Each test gets a fresh handle to the in-process fake agent. base_ marks how many messages the
// agent had received when the test began, so messages_sent() can return only the ones this test
// caused.
class TelemetryIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle_ = eka_gethandle();
        // agent_ is a member and is built before SetUp runs, so the handle has an agent to talk
        // to.
        ASSERT_NE(handle_, nullptr);
        base_ = agent_.received().size();
    }
    void TearDown() override
    {
        // SetUp may have failed its ASSERT and left the handle null.
        if (handle_)
            eka_delete_handle(handle_);
    }

    // Answers posts with the given status and type.
    void answer_posts(int32_t status, int32_t type = APP_TM_POST_RESPONSE)
    {
        // Only post requests, from data to event, get the scripted reply. Every other request
        // keeps the default answers, so the handle's own traffic still works.
        agent_.set_responder([status, type](const eka_msg &req, FakeAgent &a) {
            if (req.msg_type >= APP_TM_POST_DATA_REQUEST && req.msg_type <= APP_TM_POST_EVENT_REQUEST) {
                eka_msg r = FakeAgent::make(type);
                r.body.post.status = status;
                a.reply_slot0(r);
            } else {
                a.default_respond(req);
            }
        });
    }

    void script_subscribe(const SubscribeScript &s)
    {
        // The script is captured by value, so the responder does not depend on the caller's copy
        // staying alive.
        agent_.set_responder([s](const eka_msg &req, FakeAgent &a) {
            if (req.msg_type != APP_TM_SUBSCRIBE_REQUEST) {
                a.default_respond(req);
                return;
            }
            // A silent agent sends no reply at all, which makes the library's receive time out.
            if (!s.respond)
                return;
            eka_msg r = FakeAgent::make(s.type);
            r.result = s.result;
            r.body.tm_sub.error_number = s.error_number;
            r.body.tm_sub.subscription_id = s.subscription_id;
            a.reply_slot0(r);
            // After replying, the agent writes the record into the channel named in the request,
            // which is how the subscribed data reaches the library.
            if (s.record)
                FakeAgent::write_channel(req.body.tm_sub.channel_path, &*s.record,
                                         sizeof *s.record);
        });
    }

    // Messages received since the handle was made, up to and including a
    // sentinel post sent after the call under test (replies are not matched
    // to requests, so this shows that nothing else was sent in between).
    std::vector<eka_msg> messages_sent()
    {
        // Clearing the responder means the sentinel post gets the default answer, whatever the
        // test had scripted.
        agent_.set_responder(nullptr);
        Object sentinel(eka_tm_create("event-tm", "sentinel"));
        EXPECT_EQ(eka_tm_post(handle_, sentinel.get(), 0, nullptr), 0);
        std::vector<eka_msg> all = agent_.received();
        // Drops the sentinel itself, which is the last message, and everything received before
        // base_.
        std::vector<eka_msg> since(all.begin() + static_cast<long>(base_), all.end() - 1);
        EXPECT_EQ(all.back().msg_type, APP_TM_POST_EVENT_REQUEST);
        return since;
    }

    FakeAgent agent_;
    agent_handle *handle_ = nullptr;
    size_t base_ = 0;
};

// ---- eka_tm_post ----

TEST_F(TelemetryIo, PostCopiesStampAndSeverityIntoTheObjectAndSendsItWhole)
{
    // sec_at, usec_at and severity_at are byte offsets in the caller's object where the post must
    // have stored the timestamp and severity.
    struct Case {
        const char *kind;
        int32_t type;
        size_t size;
        size_t sec_at, usec_at, severity_at; // severity_at 0: no copy
    };
    const Case cases[] = {
        {"data-tm", APP_TM_POST_DATA_REQUEST, kDataSize, 688, 696, 0},
        {"alarm-tm", APP_TM_POST_ALARM_REQUEST, kAlarmSize, 1080, 1088, 1096},
        {"event-tm", APP_TM_POST_EVENT_REQUEST, kEventSize, 432, 440, 448},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        Object obj(eka_tm_create(c.kind, "item"));
        // Severity is set only on alarm and event objects, the kinds whose severity the post
        // copies.
        if (c.severity_at)
            eka_tm_setvalue_int(obj.get(), "severity", 42);
        eka_tm_setvalue_int(obj.get(), "priority", 2);
        eka_timeval tv{1234567, 890};
        eka_tm_settimestamp(obj.get(), &tv);
        // Counts earlier messages so this post's message can be found by its index.
        size_t before = agent_.received().size();
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_post(handle_, obj.get(), 0, nullptr), 0); }), "");

        // Reading at raw offsets shows that the post wrote the stamp into the caller's own object,
        // not only into the message it sent.
        const auto *raw = reinterpret_cast<const unsigned char *>(obj.get());
        int64_t sec;
        int32_t usec, severity;
        std::memcpy(&sec, raw + c.sec_at, 8);
        std::memcpy(&usec, raw + c.usec_at, 4);
        EXPECT_EQ(sec, 1234567);
        EXPECT_EQ(usec, 890);
        if (c.severity_at) {
            std::memcpy(&severity, raw + c.severity_at, 4);
            EXPECT_EQ(severity, 42);
        }

        // The fake agent receives asynchronously, so the test waits until the message has arrived.
        ASSERT_TRUE(agent_.wait_for(before + 1));
        eka_msg m = agent_.received()[before];
        EXPECT_EQ(m.msg_type, c.type);
        EXPECT_EQ(m.client_id, FakeAgent::kSlot0ClientId);
        EXPECT_EQ(m.body.post.handle_extra, FakeAgent::kHandleExtra);
        EXPECT_EQ(m.body.post.handle_id, FakeAgent::kHandleId);
        EXPECT_EQ(m.body.post.priority, 2);
        // The message body carries the object's bytes unchanged, c.size bytes for each kind.
        EXPECT_EQ(std::memcmp(m.body.post.object, raw, c.size), 0);
        const auto *msg = reinterpret_cast<const unsigned char *>(&m);
        // The message has a 64-byte header, then the object. Every byte after the object, up to
        // kMsgSize, must be zero, so nothing stale goes out.
        for (size_t i = 64 + c.size; i < kMsgSize; ++i)
            ASSERT_EQ(msg[i], 0) << "byte " << i << " past the object";
    }
}

TEST_F(TelemetryIo, PostMapsTheAgentsVerdictSilently)
{
    struct Case {
        int32_t status;
        int result;
    };
    // Maps agent statuses to return values. 0 gives 0, 3 gives -1010, 36 gives -1014, and -1015
    // passes through. Any other value gives -1000, including the library's own codes such as
    // -1010. No case prints anything.
    for (Case c : {Case{0, 0}, Case{3, -1010}, Case{36, -1014}, Case{-1015, -1015}, Case{1, -1000},
                   Case{-1010, -1000}, Case{-1014, -1000}, Case{-1000, -1000}}) {
        SCOPED_TRACE(c.status);
        answer_posts(c.status);
        Object obj(eka_tm_create("data-tm", "x"));
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_post(handle_, obj.get(), 0, nullptr), c.result); }),
                  "");
    }
}

TEST_F(TelemetryIo, PostRefusesAWrongReplyType)
{
    // The status says success, but the reply type is an info response, so the post fails with
    // -1000 and prints nothing.
    answer_posts(0, APP_INFO_RESPONSE);
    Object obj(eka_tm_create("alarm-tm", "x"));
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(eka_tm_post(handle_, obj.get(), 0, nullptr), -1000); }), "");
}

TEST_F(TelemetryIo, PostRefusesBadArgumentsWithoutSending)
{
    Object obj(eka_tm_create("data-tm", "x"));
    // A copy of the handle with its tag cleared; the post must reject it before using anything
    // else in it.
    agent_handle untagged = *handle_;
    untagged.tag = 0;
    EXPECT_EQ(stdout_of([&] {
                  EXPECT_EQ(eka_tm_post(nullptr, obj.get(), 0, nullptr), -1000);
                  EXPECT_EQ(eka_tm_post(handle_, nullptr, 0, nullptr), -1000);
                  EXPECT_EQ(eka_tm_post(&untagged, obj.get(), 0, nullptr), -1000);
                  // An out-of-range kind is rejected. It is restored before the tag case, so each
                  // case breaks only one field.
                  obj->kind = 8;
                  EXPECT_EQ(eka_tm_post(handle_, obj.get(), 0, nullptr), -1000);
                  obj->kind = EKA_TM_DATA;
                  obj->tag = 1;
                  EXPECT_EQ(eka_tm_post(handle_, obj.get(), 0, nullptr), -1000);
                  obj->tag = EKA_TM_OBJECT_TAG;
              }),
              "");
    // An empty list proves that none of the five refused calls reached the agent.
    EXPECT_TRUE(messages_sent().empty());
}

TEST_F(TelemetryIo, PostSendFailureGivesTheQueueResult)
{
    // A queue of -1 makes the send itself fail. Unlike the argument faults, this failure prints a
    // line.
    agent_handle broken = *handle_;
    broken.agent_queue = -1;
    Object obj(eka_tm_create("data-tm", "x"));
    std::string out = stdout_of([&] { EXPECT_EQ(eka_tm_post(&broken, obj.get(), 0, nullptr), -1000); });
    // Searches rather than compares whole, because other lines may be printed before this one.
    EXPECT_NE(out.find("eka_client_post_data :: failed to post to eka\n"), std::string::npos) << out;
}

// ---- eka_tm_subscribe ----

TEST_F(TelemetryIo, SubscribeTakesTheRecordAndPointsItsSlotsAtTheCallersObject)
{
    double number = 21.5;
    int32_t flag = 1;
    struct Case {
        const char *what;
        int32_t type;
        const void *value;
        size_t len;
    };
    const Case cases[] = {
        {"string", EKA_TM_STRING, "x", 1},
        {"double", EKA_TM_DOUBLE, &number, sizeof number},
        {"bool", EKA_TM_BOOL, &flag, sizeof flag},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case carries the text "hello", but only the string type should point its value at
        // the copied text.
        tm_channel_record rec = record_with("temp", c.type, c.value, c.len, "hello");
        SubscribeScript s;
        s.record = rec;
        script_subscribe(s);
        Object obj(eka_tm_create("data-tm", "temp"));
        // A long timeout, so a loaded machine does not make the wait run out.
        eka_timeval tv{30, 0};
        std::string out =
            stdout_of([&] { EXPECT_EQ(eka_tm_subscribe(handle_, obj.get(), "temp", &tv), 0); });
        EXPECT_EQ(out, "");
        eka_tm_data *d = data_of(obj.get());
        // name_ref must now point at the caller's own name field, not keep the address that came
        // from the agent.
        EXPECT_EQ(d->desc.name_ref, addr(d->hdr.name));
        EXPECT_EQ(d->hdr.priority, 2);
        EXPECT_EQ(d->hdr.ts_sec, 1700000000);
        EXPECT_STREQ(d->text_value, "hello");
        if (c.type == EKA_TM_STRING) {
            // The string value is pointed at the caller's text buffer, so the getter reads "hello"
            // from the caller's object.
            EXPECT_EQ(d->desc.value.address, addr(d->text_value));
            char *text = nullptr;
            EXPECT_EQ(eka_tm_getvalue_string(obj.get(), "data", &text), 0);
            EXPECT_STREQ(text, "hello");
        } else {
            // For non-string types, all 8 value bytes, including the 0x11 padding, are copied as
            // they arrived.
            EXPECT_EQ(std::memcmp(&d->desc.value, &rec.object.desc.value, 8), 0)
                << "the copied value bytes stay";
        }
        EXPECT_TRUE(channel_dir_entries().empty());

        std::vector<eka_msg> sent = messages_sent();
        // Exactly the request and the done notice, because the script's id of 5 is positive.
        ASSERT_EQ(sent.size(), 2u);
        const eka_msg &req = sent[0];
        EXPECT_EQ(req.msg_type, APP_TM_SUBSCRIBE_REQUEST);
        EXPECT_EQ(req.client_id, FakeAgent::kSlot0ClientId);
        EXPECT_STREQ(req.body.tm_sub.item_name, "temp");
        EXPECT_EQ(std::string(req.body.tm_sub.channel_path), expected_channel("temp"));
        const eka_msg &done = sent[1];
        EXPECT_EQ(done.msg_type, APP_TM_SUBSCRIBE_DONE);
        EXPECT_EQ(done.body.tm_sub.handle_id, FakeAgent::kHandleId);
        EXPECT_EQ(done.body.tm_sub.subscription_id, 5);
        // The done notice repeats the request's item name; all 256 bytes are compared, not just
        // the string.
        EXPECT_EQ(std::memcmp(done.body.tm_sub.item_name, req.body.tm_sub.item_name, 256), 0);
        // Moves base_ past this case and its sentinel, so the next case counts only its own
        // messages.
        base_ = agent_.received().size();
    }
}

TEST_F(TelemetryIo, SubscribeSendsTheDoneNoticeOnlyForAPositiveId)
{
    // Neither 0 nor -3 is positive, so only the request is sent.
    for (int32_t id : {0, -3}) {
        SCOPED_TRACE(id);
        SubscribeScript s;
        s.subscription_id = id;
        int32_t flag = 0;
        s.record = record_with("t", EKA_TM_BOOL, &flag, 4);
        script_subscribe(s);
        Object obj(eka_tm_create("data-tm", "t"));
        EXPECT_EQ(eka_tm_subscribe(handle_, obj.get(), "t", nullptr), 0);
        std::vector<eka_msg> sent = messages_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].msg_type, APP_TM_SUBSCRIBE_REQUEST);
        EXPECT_TRUE(channel_dir_entries().empty());
        base_ = agent_.received().size();
    }
}

TEST_F(TelemetryIo, SubscribeDoneNoticeCarriesANegativeHandleIdWidened)
{
    // The done notice's 64-bit handle field must hold -1, sign-extended rather than read as a
    // large positive value.
    handle_->handle_id = -1;
    SubscribeScript s;
    int32_t flag = 1;
    s.record = record_with("t", EKA_TM_BOOL, &flag, 4);
    script_subscribe(s);
    Object obj(eka_tm_create("data-tm", "t"));
    EXPECT_EQ(eka_tm_subscribe(handle_, obj.get(), "t", nullptr), 0);
    std::vector<eka_msg> sent = messages_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body.tm_sub.handle_id, int64_t{-1});
}

TEST_F(TelemetryIo, SubscribeFailuresAfterTheChannelIsMadeLeaveNoChannel)
{
    struct Case {
        const char *what;
        SubscribeScript script;
        int result;
        std::string printed;
        bool done_notice;
        // Short only where the wait is meant to run out; the agent's answers
        // must not be cut short on a loaded machine.
        eka_timeval timeout = {30, 0};
    };
    // Expected outcomes: result 3 with ENOENT returns 3 and prints the strerror text. Result -7
    // with no error number returns -7 silently. A post-response reply type gives -1000. No reply
    // gives -1016 after 0.2 s. A reply with id 4 but no record gives -1016, yet the done notice is
    // still sent because the id is positive.
    SubscribeScript refused;
    refused.result = 3;
    refused.error_number = ENOENT;
    SubscribeScript refused_quietly;
    refused_quietly.result = -7;
    SubscribeScript wrong_type;
    wrong_type.type = APP_TM_POST_RESPONSE;
    SubscribeScript silent;
    silent.respond = false;
    SubscribeScript no_record;
    no_record.subscription_id = 4;
    const Case cases[] = {
        {"refused with an error number", refused, 3,
         std::string("eka_tm_subscribe: failed with error ") + strerror(ENOENT) + " \n", false},
        {"refused without one", refused_quietly, -7, "", false},
        {"wrong reply type", wrong_type, -1000, "eka_tm_subscribe: Invalid message received 9 \n",
         false},
        {"no response in time", silent, -1016,
         "eka_tm_subscribe: failed to receive APP_TM_SUBSCRIBE_RESPONSE message error -1016 \n",
         false, {0, 200000}},
        {"no record in time", no_record, -1016, "eka_tm_subscribe: timed out \n", true, {0, 200000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        script_subscribe(c.script);
        Object obj(eka_tm_create("data-tm", "item"));
        // A snapshot of the object's bytes, to show that a failed subscribe leaves the object as
        // it was.
        std::vector<unsigned char> before(kDataSize);
        std::memcpy(before.data(), obj.get(), kDataSize);
        eka_timeval tv = c.timeout;
        std::string out = stdout_of(
            [&] { EXPECT_EQ(eka_tm_subscribe(handle_, obj.get(), "item", &tv), c.result); });
        EXPECT_EQ(out, c.printed);
        // The caller's timeout is read, not changed.
        EXPECT_EQ(tv.sec, c.timeout.sec);
        EXPECT_EQ(tv.usec, c.timeout.usec);
        EXPECT_EQ(std::memcmp(before.data(), obj.get(), kDataSize), 0) << "object untouched";
        // The channel is removed even when the subscription fails.
        EXPECT_TRUE(channel_dir_entries().empty());
        std::vector<eka_msg> sent = messages_sent();
        ASSERT_EQ(sent.size(), c.done_notice ? 2u : 1u);
        if (c.done_notice) {
            EXPECT_EQ(sent[1].msg_type, APP_TM_SUBSCRIBE_DONE);
            EXPECT_EQ(sent[1].body.tm_sub.subscription_id, 4);
        }
        base_ = agent_.received().size();
    }
}

TEST_F(TelemetryIo, SubscribeArgumentFaultsPrintTheirLinesAndMakeNoChannel)
{
    Object data(eka_tm_create("data-tm", "d"));
    Object alarm(eka_tm_create("alarm-tm", "a"));
    agent_handle no_queue = *handle_;
    no_queue.agent_queue = 0xffffffffLL; // -1 as a 32-bit value
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
        const char *printed;
    };
    const std::string long_name(129, 'n');
    // A null object fails silently, while every other fault prints its line. 129 characters is the
    // first length refused by size (-1011); 128 is accepted, as a later test shows.
    const Case cases[] = {
        {"null handle", [&] { return eka_tm_subscribe(nullptr, data.get(), "d", nullptr); }, -1000,
         "eka_tm_subscribe: Invalid handle\n"},
        {"null object", [&] { return eka_tm_subscribe(handle_, nullptr, "d", nullptr); }, -1000, ""},
        {"alarm object", [&] { return eka_tm_subscribe(handle_, alarm.get(), "d", nullptr); }, -1000,
         "eka_tm_subscribe: Unsupported telemetry type\n"},
        {"null name", [&] { return eka_tm_subscribe(handle_, data.get(), nullptr, nullptr); }, -1000,
         "eka_tm_subscribe: Invalid name NULL\n"},
        {"129 characters",
         [&] { return eka_tm_subscribe(handle_, data.get(), long_name.c_str(), nullptr); }, -1011,
         "eka_tm_subscribe: tm name too big\n"},
        {"no agent queue", [&] { return eka_tm_subscribe(&no_queue, data.get(), "d", nullptr); },
         -1000, "eka_tm_subscribe: invalid agent queue address \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        // rc is taken out through the lambda, because stdout_of returns only the printed text.
        EXPECT_EQ(stdout_of([&] { rc = c.call(); }), c.printed);
        EXPECT_EQ(rc, c.result);
        EXPECT_TRUE(channel_dir_entries().empty());
    }
    EXPECT_TRUE(messages_sent().empty());
}

TEST_F(TelemetryIo, SubscribeSendFailureEndsWithoutALineEndAndRemovesTheChannel)
{
    agent_handle broken = *handle_;
    broken.agent_queue = 0x7fffffff; // never an open descriptor: the send fails
    Object obj(eka_tm_create("data-tm", "item"));
    std::string out =
        stdout_of([&] { EXPECT_EQ(eka_tm_subscribe(&broken, obj.get(), "item", nullptr), -1000); });
    // The line has no line end and may follow earlier output, so only the tail of the output is
    // compared.
    const std::string text = "eka_tm_subscribe: failed to send APP_TM_SUBSCRIBE_REQUEST message";
    ASSERT_GE(out.size(), text.size()) << out;
    EXPECT_EQ(out.substr(out.size() - text.size()), text) << out;
    EXPECT_TRUE(channel_dir_entries().empty());
    EXPECT_TRUE(messages_sent().empty());
}

TEST_F(TelemetryIo, SubscribeRefusesAnExistingChannelPath)
{
    // A FIFO at the exact path subscribe will use makes the library's own channel creation fail.
    // It returns -1000 and sends nothing.
    std::string path = expected_channel("busy");
    ASSERT_EQ(mkfifo(path.c_str(), 0660), 0);
    Object obj(eka_tm_create("data-tm", "busy"));
    std::string out =
        stdout_of([&] { EXPECT_EQ(eka_tm_subscribe(handle_, obj.get(), "busy", nullptr), -1000); });
    EXPECT_EQ(out.rfind("eka_tm_subscribe: failed with error ", 0), 0u) << out;
    EXPECT_TRUE(messages_sent().empty());
    // Removed so that later checks find the channel directory empty.
    unlink(path.c_str());
}

TEST_F(TelemetryIo, SubscribeNameOf128CharactersIsCutIn127)
{
    // A 128-character name is cut to 127 characters in item_name, while the channel path is cut to
    // 126 characters by the path buffer. Id 0 means no done notice is sent.
    const std::string name(128, 'q');
    SubscribeScript s;
    s.subscription_id = 0;
    double v = 1;
    s.record = record_with("q", EKA_TM_DOUBLE, &v, sizeof v);
    script_subscribe(s);
    Object obj(eka_tm_create("data-tm", "q"));
    EXPECT_EQ(eka_tm_subscribe(handle_, obj.get(), name.c_str(), nullptr), 0);
    std::vector<eka_msg> sent = messages_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].body.tm_sub.item_name), name.substr(0, 127));
    EXPECT_EQ(std::string(sent[0].body.tm_sub.channel_path), expected_channel(name));
    EXPECT_EQ(std::string(sent[0].body.tm_sub.channel_path).size(), 126u);
    EXPECT_TRUE(channel_dir_entries().empty());
}

TEST_F(TelemetryIo, SubscribeKeepsTheChannelInsideItsDirectory)
{
    SubscribeScript s;
    s.subscription_id = 0;
    double v = 1;
    s.record = record_with("x", EKA_TM_DOUBLE, &v, sizeof v);
    script_subscribe(s);
    // The slashes in the name become '_' in the channel path, so the channel stays inside its
    // directory. The agent still receives the name unchanged.
    const char *name = "../../tmp/x";
    Object obj(eka_tm_create("data-tm", "x"));
    EXPECT_EQ(eka_tm_subscribe(handle_, obj.get(), name, nullptr), 0);
    std::vector<eka_msg> sent = messages_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_STREQ(sent[0].body.tm_sub.item_name, name) << "the agent gets the name as given";
    EXPECT_EQ(std::string(sent[0].body.tm_sub.channel_path), expected_channel(".._.._tmp_x"));
}

TEST_F(TelemetryIo, SubscribeTerminatesTextsOfAnUnsoundRecord)
{
    // Every text field is filled without a terminator, the tag is cleared and the kind is set to
    // alarm. The library must terminate name and description at 127 characters and text at 255,
    // and keep the caller's tag and kind.
    tm_channel_record rec = record_with("x", EKA_TM_STRING, "", 0);
    std::memset(rec.object.hdr.name, 'N', sizeof rec.object.hdr.name);
    std::memset(rec.object.hdr.description, 'D', sizeof rec.object.hdr.description);
    std::memset(rec.object.text_value, 'T', sizeof rec.object.text_value);
    rec.object.hdr.tag = 0;
    rec.object.hdr.kind = EKA_TM_ALARM; // would make the 712-byte object claim 1160 bytes
    SubscribeScript s;
    s.record = rec;
    script_subscribe(s);
    // A raw pointer, not Object, so the test can check that eka_tm_destroy returns 0 on the
    // repaired object.
    eka_tm_object *obj = eka_tm_create("data-tm", "x");
    ASSERT_EQ(eka_tm_subscribe(handle_, obj, "x", nullptr), 0);
    EXPECT_EQ(strlen(obj->name), 127u);
    EXPECT_EQ(strlen(obj->description), 127u);
    char *text = nullptr;
    ASSERT_EQ(eka_tm_getvalue_string(obj, "data", &text), 0);
    EXPECT_EQ(std::string(text), std::string(255, 'T'));
    EXPECT_EQ(obj->tag, EKA_TM_OBJECT_TAG);
    EXPECT_EQ(obj->kind, static_cast<uint32_t>(EKA_TM_DATA));
    EXPECT_EQ(eka_tm_destroy(obj), 0);
}

TEST_F(TelemetryIo, SubscribeWithAnUnknownDatatypeLeavesTheTypeGetterFailing)
{
    // Datatype 7 is none of the types the getters know, so both the type getter and the value
    // getter refuse with -1000.
    double v = 3;
    SubscribeScript s;
    s.record = record_with("x", 7, &v, sizeof v);
    script_subscribe(s);
    Object obj(eka_tm_create("data-tm", "x"));
    ASSERT_EQ(eka_tm_subscribe(handle_, obj.get(), "x", nullptr), 0);
    int32_t type = -1;
    EXPECT_EQ(eka_tm_getvalue_int(obj.get(), "datatype", &type), -1000);
    double number = 0;
    EXPECT_EQ(eka_tm_getvalue_double(obj.get(), "data", &number), -1000);
}

} // namespace
