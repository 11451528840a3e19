// The agent simulator against a raw client: messages are built and read
// with the client's own wire records, so these tests also check that the
// simulator (which works by raw offsets) and the client agree on every
// layout.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mqueue.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "support/agentsim.h"
#include "support/journal_json.h"

using testsupport::AgentSim;
using testsupport::is_type;
using testsupport::json_field;

namespace {

// A client that speaks the protocol by hand: one reply queue, optionally an
// action queue, and the agent queue.
class RawClient {
public:
    // Each instance gets its own reply queue name from the static counter, so two clients in one
    // process never ask for the same name. Any failed open leaves a descriptor at -1, and ready()
    // reports that.
    RawClient()
    {
        // The counter is what keeps the second client in HandleReplyCarriesTagIdsAndAgentData
        // apart from the fixture's client. Without it, the O_EXCL create in create() would fail on
        // the repeated name.
        static int instances = 0;
        reply_name_ = queue_name('s', instances++);
        reply_ = create(reply_name_, 10);
        // The agent queue is opened, not created, so it must already exist. SimProtocol declares
        // sim_ before client_, so the simulator is constructed first.
        agent_ = mq_open("/duv_ovo_d", O_RDWR);
    }
    // Unlinks only the queues this client created. The agent queue is closed but never unlinked,
    // because the simulator owns it.
    ~RawClient()
    {
        // An action queue that was never opened still holds -1 and is skipped, together with its
        // empty name.
        for (auto &[q, name] : {std::pair{reply_, reply_name_}, std::pair{action_, action_name_}}) {
            if (q != static_cast<mqd_t>(-1)) {
                mq_close(q);
                mq_unlink(name.c_str());
            }
        }
        if (agent_ != static_cast<mqd_t>(-1))
            mq_close(agent_);
    }

    // The action queue is left out because it is optional and opened only by tests that register
    // actions.
    bool ready() const { return reply_ != static_cast<mqd_t>(-1) && agent_ != static_cast<mqd_t>(-1); }

    // The counter is fixed at 1, so the name differs from reply queues only by the slot letter. A
    // second call in the same process would hit O_EXCL while the first queue exists.
    void open_action_queue()
    {
        action_name_ = queue_name('a', 1);
        action_ = create(action_name_, 5);
    }

    // Sends the whole fixed-size record at priority 0. It returns false if mq_send fails, for
    // example when the size exceeds the agent queue's message size.
    bool send(const eka_msg &m) { return mq_send(agent_, reinterpret_cast<const char *>(&m), sizeof m, 0) == 0; }
    // Lets a caller send any byte count. Short and random-length messages use it to reach the
    // simulator's size handling.
    bool send_raw(const void *data, size_t size)
    {
        return mq_send(agent_, static_cast<const char *>(data), size, 0) == 0;
    }

    // The next message on a queue, or nullopt after `timeout_ms`.
    static std::optional<eka_msg> receive(mqd_t q, int timeout_ms = 5000)
    {
        // mq_timedreceive takes an absolute CLOCK_REALTIME deadline, so the relative timeout is
        // added to the current time.
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
        // Carries overflowing nanoseconds into seconds. For example, with now at 700000000 ns and
        // a timeout of 1500 ms, the seconds grow by 1 and the nanoseconds reach 1200000000. The
        // carry then gives 1 more second and 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        eka_msg m{};
        // A timeout or error (return -1), or a message of any other length, yields nullopt. The
        // buffer is exactly sizeof(eka_msg), the message size create() gives the client's queues.
        if (mq_timedreceive(q, reinterpret_cast<char *>(&m), sizeof m, nullptr, &deadline) != sizeof m)
            return std::nullopt;
        return m;
    }
    std::optional<eka_msg> reply(int timeout_ms = 5000) { return receive(reply_, timeout_ms); }
    // Useful only after open_action_queue(). Before that, action_ is -1, the receive fails, and
    // the result is nullopt.
    std::optional<eka_msg> action_message(int timeout_ms = 5000) { return receive(action_, timeout_ms); }

    // Sends a request and returns the reply on the reply queue.
    std::optional<eka_msg> exchange(const eka_msg &m) { return send(m) ? reply() : std::nullopt; }

    // The handle exchange; fills client_id and handle_id.
    std::optional<eka_msg> get_handle()
    {
        // The handle request names this client's reply queue so the agent knows where to answer. A
        // client_id of -1 means no id has been assigned yet. snprintf truncates the name to the
        // field and always terminates it.
        eka_msg m = make(eka::wire::APP_HANDLE_REQUEST);
        std::snprintf(m.reply_queue, sizeof m.reply_queue, "%s", reply_name_.c_str());
        m.client_id = -1;
        auto r = exchange(m);
        // The ids are stored from any reply without checking its type. On no reply they keep their
        // previous values, which a repeated get_handle relies on.
        if (r) {
            client_id = r->client_id;
            handle_id = r->body.handle.handle_id;
        }
        return r;
    }

    // The empty braces zero every field, so string fields left unset read as empty and numeric
    // fields as 0 in the journal.
    static eka_msg make(int32_t type)
    {
        eka_msg m{};
        m.msg_type = type;
        return m;
    }
    // Stamps the id from the last handle exchange. Before one, it is -1.
    eka_msg request(int32_t type) const
    {
        eka_msg m = make(type);
        m.client_id = client_id;
        return m;
    }

    const std::string &reply_name() const { return reply_name_; }
    const std::string &action_name() const { return action_name_; }

    // Set by get_handle(). The value -1 means no handle has been obtained.
    int64_t client_id = -1;
    int32_t handle_id = 0;

private:
    // The name is built from the slot letter, the parent pid, the pid and the counter, all in hex.
    // This keeps queues of concurrently running test processes apart.
    static std::string queue_name(char slot, int n)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/voza_%c_%x_%x_%x", slot, static_cast<unsigned>(getppid()),
                      static_cast<unsigned>(getpid()), static_cast<unsigned>(n));
        return name;
    }
    // O_EXCL makes creation fail if the name already exists, and the failure leaves -1 in the
    // caller. The queue is read-only because the client only receives on its own queues. The
    // message size equals sizeof(eka_msg), which receive() requires of every message.
    static mqd_t create(const std::string &name, long maxmsg)
    {
        mq_attr attr{};
        attr.mq_maxmsg = maxmsg;
        attr.mq_msgsize = sizeof(eka_msg);
        return mq_open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    }

    // action_name_ stays empty unless open_action_queue() is called.
    std::string reply_name_, action_name_;
    mqd_t reply_ = static_cast<mqd_t>(-1);
    mqd_t action_ = static_cast<mqd_t>(-1);
    mqd_t agent_ = static_cast<mqd_t>(-1);
};

// A channel as the client makes one: a FIFO held open read-write.
class Channel {
public:
    // The result of mkfifo is ignored, so an existing FIFO at the path is reused. Opening
    // read-write does not wait for a peer. Because this descriptor is also a writer, an empty FIFO
    // gives EAGAIN on read rather than end of file.
    explicit Channel(std::string path) : path_(std::move(path))
    {
        mkfifo(path_.c_str(), 0660);
        fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK);
    }
    // The path is unlinked even when the open failed, so a FIFO made by mkfifo does not outlive
    // the object.
    ~Channel()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

    // Everything that arrives within `timeout_ms` of the first byte.
    std::string read_record(size_t size, int timeout_ms = 5000)
    {
        // Each poll waits up to timeout_ms on its own, so the total wait can be longer. The loop
        // stops at size bytes, at a poll timeout, or when read returns nothing or an error.
        // Callers compare the returned length to detect a short record.
        std::string got;
        pollfd p{fd_, POLLIN, 0};
        while (got.size() < size && poll(&p, 1, timeout_ms) > 0) {
            char buf[1024];
            // Reads never exceed the bytes still missing, so the start of a following record stays
            // in the FIFO. For example, with size 928 the first read asks for min(1024, 928) =
            // 928.
            ssize_t n = read(fd_, buf, std::min(sizeof buf, size - got.size()));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Members are built in declaration order and destroyed in reverse. The simulator therefore exists
// before the client opens its queue, and the client's queues are closed before the simulator goes
// away. SetUp leaves every test with a client that already holds client_id and handle_id.
class SimProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp stops the test before its body runs.
        ASSERT_TRUE(sim_.ok()) << sim_.start_error();
        // errno shows whatever the most recent failing call left in it, typically one of the
        // mq_open calls in RawClient's constructor.
        ASSERT_TRUE(client_.ready()) << std::strerror(errno);
        auto r = client_.get_handle();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->msg_type, eka::wire::APP_HANDLE_RESPONSE);
    }

    // A fatal assertion here only returns from this helper, so the calling test goes on after a
    // failed control command.
    void ctl(const std::vector<std::string> &words)
    {
        auto r = sim_.ctl(words);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    AgentSim sim_;
    RawClient client_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// rather than an exception.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is flushed and closed at the end of the statement, before anything reads
// the file back.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The fixture's client already holds ids, so the second client's ids can be compared against them.
TEST_F(SimProtocol, HandleReplyCarriesTagIdsAndAgentData)
{
    // A second client gets its own ids.
    RawClient second;
    // The second client is created after the fixture's, so its ids are expected to be strictly
    // larger.
    ASSERT_TRUE(second.ready());
    auto r = second.get_handle();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_HANDLE_RESPONSE);
    EXPECT_EQ(r->body.handle.tag, EKA_AGENT_HANDLE_TAG);
    EXPECT_GT(r->client_id, client_.client_id);
    EXPECT_GT(r->body.handle.handle_id, client_.handle_id);
    // Worked example: with handle_id 2, handle_extra must be 0x102.
    EXPECT_EQ(r->body.handle.handle_extra, 0x100 + r->body.handle.handle_id);
    EXPECT_EQ(r->body.handle.agent_data[0], r->body.handle.handle_id);
    EXPECT_EQ(r->body.handle.agent_data[1], r->client_id);

    // The fixture's own handle request is also journalled, so the line is picked out by the second
    // client's reply queue name.
    auto line = sim_.wait_journal([&](const std::string &l) {
        return is_type(l, "APP_HANDLE_REQUEST") && l.find(second.reply_name()) != std::string::npos;
    });
    ASSERT_TRUE(line);
    // Checks the raw numeric type and the client_id of -1 exactly as sent, alongside the decoded
    // type name used above.
    EXPECT_EQ(json_field(*line, "msg_type"), "0");
    EXPECT_EQ(json_field(*line, "client_id"), "-1");
    EXPECT_EQ(json_field(*line, "reply_queue"), second.reply_name());
}

TEST_F(SimProtocol, StatusTextResultAndUnterminatedText)
{
    // The words after status-text come back joined by single spaces.
    ctl({"status-text", "all", "is", "well"});
    ctl({"status-result", "-1000"});
    auto r = client_.exchange(client_.request(eka::wire::APP_STATUS_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_STATUS_RESPONSE);
    EXPECT_EQ(r->result, -1000);
    EXPECT_STREQ(r->body.status_text, "all is well");

    // The status text field is filled completely with 'z' and no terminator. The full 2048-byte
    // field is therefore compared by length instead of with EXPECT_STREQ.
    ctl({"status-unterminated", "z"});
    r = client_.exchange(client_.request(eka::wire::APP_STATUS_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->body.status_text, sizeof r->body.status_text), std::string(2048, 'z'));

    auto line = sim_.wait_journal("APP_STATUS_REQUEST");
    ASSERT_TRUE(line);
    // The journal records the id stamped by request(), which proves the simulator reads client_id
    // at the client's offset.
    EXPECT_EQ(json_field(*line, "client_id"), std::to_string(client_.client_id));
}

TEST_F(SimProtocol, InfoAndFactoryRestore)
{
    // Shows that both a negative value and a hex value are accepted and reach the four info slots
    // in order.
    ctl({"info", "10", "-20", "30", "0x40"});
    auto r = client_.exchange(client_.request(eka::wire::APP_INFO_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_INFO_RESPONSE);
    EXPECT_EQ(r->body.info[0], 10);
    EXPECT_EQ(r->body.info[1], -20);
    EXPECT_EQ(r->body.info[2], 30);
    EXPECT_EQ(r->body.info[3], 0x40);

    r = client_.exchange(client_.request(eka::wire::APP_RESTORE_FACTORY_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_RESTORE_FACTORY_RESPONSE);
}

TEST_F(SimProtocol, WrongReplyTypeAndSilence)
{
    // Overrides only the reply type. The reply still lands on the reply queue, where it is read
    // back.
    ctl({"reply-type", "APP_STATUS_REQUEST", "13"});
    auto r = client_.exchange(client_.request(eka::wire::APP_STATUS_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, 13);

    // A muted request gets no answer: the next answer on the queue is the
    // one to the request after it.
    ctl({"mute", "29"});
    // The journal in OddMessagesAreJournalledAndSurvived shows 29 as the status request's raw
    // type, so mute 29 silences this request. If it were answered, the exchange below would read
    // that stale reply first.
    ASSERT_TRUE(client_.send(client_.request(eka::wire::APP_STATUS_REQUEST)));
    r = client_.exchange(client_.request(eka::wire::APP_INFO_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_INFO_RESPONSE);

    // Clears both overrides, so a status request is answered with the normal type again.
    ctl({"reset"});
    r = client_.exchange(client_.request(eka::wire::APP_STATUS_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_STATUS_RESPONSE);
}

TEST_F(SimProtocol, PostsAreJournalledAndJudgedByName)
{
    // Specific names are set both before and after the catch-all "*", and each keeps its own
    // verdict. A name with no entry gets 3.
    ctl({"verdict", "hot", "36"});
    ctl({"verdict", "*", "3"});
    ctl({"verdict", "temp", "accept"});

    eka_msg m = client_.request(eka::wire::APP_TM_POST_DATA_REQUEST);
    m.body.post.handle_extra = 5;
    m.body.post.handle_id = client_.handle_id;
    m.body.post.priority = 2;
    // The posted object is laid out in the body's raw bytes with the client's own record types. A
    // journal that reads them back correctly shows the simulator's offsets match.
    auto *data = reinterpret_cast<eka::wire::eka_tm_data *>(m.body.post.object);
    data->hdr.tag = EKA_TM_OBJECT_TAG;
    data->hdr.kind = EKA_TM_DATA;
    std::strcpy(data->hdr.name, "temp");
    data->hdr.ts_sec = 1700000000;
    data->hdr.ts_usec = 123456;
    data->hdr.priority = 2;
    data->desc.datatype = EKA_TM_DOUBLE;
    data->desc.value.number = 21.5;
    data->desc.post_sec = 1700000000;
    data->desc.post_usec = 123456;
    auto r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_TM_POST_RESPONSE);
    EXPECT_EQ(r->body.post.status, 0);

    auto line = sim_.wait_journal("APP_TM_POST_DATA_REQUEST");
    ASSERT_TRUE(line);
    // Adjacent fields are matched as one substring, so their order in the journal is checked as
    // well as their values.
    EXPECT_NE(line->find(R"("handle_extra":5,"handle_id":)" + std::to_string(client_.handle_id) + R"(,"priority":2)"),
              std::string::npos)
        << *line;
    // description is empty and severity is 0 because request() zeroed the message and they were
    // never set.
    EXPECT_NE(line->find(R"("object":{"tag":"0x43218765","kind":"data","name":"temp","description":"",)"
                         R"("ts_sec":1700000000,"ts_usec":123456,"priority":2,"severity":0,)"
                         R"("datatype":"double","value":21.5,"post_sec":1700000000,"post_usec":123456})"),
              std::string::npos)
        << *line;

    // An alarm with auxiliary string data, refused by name.
    eka_msg a = client_.request(eka::wire::APP_TM_POST_ALARM_REQUEST);
    // The alarm carries a string as auxiliary data, journalled under aux with its name and text.
    auto *alarm = reinterpret_cast<eka::wire::eka_tm_alarm *>(a.body.post.object);
    alarm->hdr.tag = EKA_TM_OBJECT_TAG;
    alarm->hdr.kind = EKA_TM_ALARM;
    std::strcpy(alarm->hdr.name, "hot");
    // The embedded quotes must come back escaped in the journal's JSON, as the check on the
    // description shows.
    std::strcpy(alarm->hdr.description, "too \"hot\"");
    alarm->hdr.severity = 4;
    std::strcpy(alarm->condition, "t > 90");
    alarm->post_severity = 4;
    alarm->active = 1;
    alarm->ack = 0;
    alarm->aux_ref = 0x1234;
    std::strcpy(alarm->aux_name, "reading");
    std::strcpy(alarm->aux_text, "ninety-one");
    alarm->aux.datatype = EKA_TM_STRING;
    r = client_.exchange(a);
    ASSERT_TRUE(r);
    // 36 is the verdict given to the name "hot".
    EXPECT_EQ(r->body.post.status, 36);
    line = sim_.wait_journal("APP_TM_POST_ALARM_REQUEST");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("kind":"alarm","name":"hot","description":"too \"hot\"")"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("severity":4,"condition":"t > 90","active":1,"ack":0,)"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("post_severity":4,"aux":{"name":"reading","datatype":"string","value":"ninety-one")"),
              std::string::npos)
        << *line;

    // An event with an unterminated name: refused by the catch-all verdict,
    // journalled with the name cut at its field and flagged.
    eka_msg e = client_.request(eka::wire::APP_TM_POST_EVENT_REQUEST);
    // The name fills its whole 128-byte field with no terminator. The journal is expected to stop
    // at the field's end and add name_unterminated.
    auto *event = reinterpret_cast<eka::wire::eka_tm_event *>(e.body.post.object);
    event->hdr.tag = EKA_TM_OBJECT_TAG;
    event->hdr.kind = EKA_TM_EVENT;
    std::memset(event->hdr.name, 'n', sizeof event->hdr.name);
    event->post_severity = 7;
    r = client_.exchange(e);
    ASSERT_TRUE(r);
    // No verdict names this event, so the catch-all "*" gives 3.
    EXPECT_EQ(r->body.post.status, 3);
    line = sim_.wait_journal("APP_TM_POST_EVENT_REQUEST");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"name\":\"" + std::string(128, 'n') + "\",\"name_unterminated\":true"), std::string::npos)
        << *line;
    EXPECT_NE(line->find(R"("post_severity":7})"), std::string::npos) << *line;
}

TEST_F(SimProtocol, SubscriptionDeliversTheSetValueThroughTheChannel)
{
    // The FIFO must exist before the subscribe request, because the simulator writes the delivery
    // into it.
    Channel channel("//var/eka/sock/temp-1-2-0");
    eka_msg m = client_.request(eka::wire::APP_TM_SUBSCRIBE_REQUEST);
    std::strcpy(m.body.tm_sub.item_name, "temp");
    std::strcpy(m.body.tm_sub.channel_path, channel.path().c_str());
    auto r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_TM_SUBSCRIBE_RESPONSE);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(r->body.tm_sub.error_number, 0);
    // A positive id marks an accepted subscription that is stored; RefusedSubscriptionAndNoDoneIds
    // gets 0 back for a refusal.
    int32_t id = r->body.tm_sub.subscription_id;
    EXPECT_GT(id, 0);

    // The control command reports how many subscriptions received the value.
    auto set = sim_.ctl({"set", "temp", "string", "warm"});
    EXPECT_EQ(set.out, "delivered 1\n");
    // Reads exactly one record's worth of bytes, so the check below fails on any short write.
    std::string record = channel.read_record(sizeof(eka::wire::tm_channel_record));
    ASSERT_EQ(record.size(), sizeof(eka::wire::tm_channel_record));
    eka::wire::tm_channel_record rec;
    std::memcpy(&rec, record.data(), sizeof rec);
    EXPECT_EQ(rec.object.hdr.tag, EKA_TM_OBJECT_TAG);
    EXPECT_EQ(rec.object.hdr.kind, static_cast<uint32_t>(EKA_TM_DATA));
    EXPECT_STREQ(rec.object.hdr.name, "temp");
    EXPECT_EQ(rec.object.desc.datatype, EKA_TM_STRING);
    // The string value sits in text_value, while the descriptor still records the string type.
    EXPECT_STREQ(rec.object.text_value, "warm");
    EXPECT_GT(rec.object.hdr.ts_sec, 0);

    // Delivered once only; the done notice ends the subscription.
    EXPECT_EQ(sim_.ctl({"set", "temp", "double", "2.5"}).out, "delivered 0\n");
    // Copying the request keeps item_name and channel_path, so the journal can be checked to echo
    // the path.
    eka_msg done = m;
    done.msg_type = eka::wire::APP_TM_SUBSCRIBE_DONE;
    done.body.tm_sub.handle_id = client_.handle_id;
    done.body.tm_sub.subscription_id = id;
    ASSERT_TRUE(client_.send(done));
    auto line = sim_.wait_journal("APP_TM_SUBSCRIBE_DONE");
    ASSERT_TRUE(line);
    EXPECT_EQ(json_field(*line, "subscription_id"), std::to_string(id));
    EXPECT_EQ(json_field(*line, "channel_path"), channel.path());
    // An empty listing shows the done notice left no subscription behind.
    EXPECT_EQ(sim_.ctl({"subscriptions"}).out, "");
}

TEST_F(SimProtocol, SubscriptionValuesByTypeAndAutomaticChange)
{
    // value[0] is always read, because every case below gives a type and a value.
    struct Case {
        std::vector<std::string> value; // type and value for ctl set; empty: last posted
        int32_t datatype;
        double number;
        int32_t flag;
    };
    // An "int" value arrives as a double, here 7.0, while a bool arrives in the flag field as 1.
    const Case cases[] = {
        {{"double", "-3.25"}, EKA_TM_DOUBLE, -3.25, 0},
        {{"int", "7"}, EKA_TM_DOUBLE, 7.0, 0},
        {{"bool", "true"}, EKA_TM_BOOL, 0, 1},
    };
    for (const auto &c : cases) {
        // Each case gets its own FIFO path named after the type. The channel is unlinked at the
        // end of the iteration, when it goes out of scope.
        Channel channel("//var/eka/sock/item-" + c.value[0]);
        eka_msg m = client_.request(eka::wire::APP_TM_SUBSCRIBE_REQUEST);
        std::strcpy(m.body.tm_sub.item_name, "item");
        std::strcpy(m.body.tm_sub.channel_path, channel.path().c_str());
        ASSERT_TRUE(client_.exchange(m));
        ctl({"set", "item", c.value[0], c.value[1]});
        // Takes a fixed byte count as one record and requires the whole of it before decoding.
        std::string record = channel.read_record(928);
        ASSERT_EQ(record.size(), 928u) << c.value[0];
        eka::wire::tm_channel_record rec;
        std::memcpy(&rec, record.data(), sizeof rec);
        EXPECT_EQ(rec.object.desc.datatype, c.datatype) << c.value[0];
        if (c.datatype == EKA_TM_DOUBLE)
            EXPECT_EQ(rec.object.desc.value.number, c.number);
        else
            EXPECT_EQ(rec.object.desc.value.flag, c.flag);
    }
    // "maybe" is not a bool, so the command fails with status 1. The last value set stays the bool
    // true from the final case.
    EXPECT_EQ(sim_.ctl({"set", "item", "bool", "maybe"}).status, 1);

    // Automatic change: the last set value comes back on its own.
    ctl({"auto", "item", "0"});
    Channel channel("//var/eka/sock/item-auto");
    eka_msg m = client_.request(eka::wire::APP_TM_SUBSCRIBE_REQUEST);
    std::strcpy(m.body.tm_sub.item_name, "item");
    std::strcpy(m.body.tm_sub.channel_path, channel.path().c_str());
    ASSERT_TRUE(client_.exchange(m));
    std::string record = channel.read_record(928);
    ASSERT_EQ(record.size(), 928u);
    eka::wire::tm_channel_record rec;
    std::memcpy(&rec, record.data(), sizeof rec);
    EXPECT_EQ(rec.object.desc.datatype, EKA_TM_BOOL);
    EXPECT_EQ(rec.object.desc.value.flag, 1);
}

TEST_F(SimProtocol, RefusedSubscriptionAndNoDoneIds)
{
    // The refusal supplies both the result and the error number carried back in the reply.
    ctl({"refuse-subscribe", "secret", "-1000", "13"});
    eka_msg m = client_.request(eka::wire::APP_TM_SUBSCRIBE_REQUEST);
    std::strcpy(m.body.tm_sub.item_name, "secret");
    std::strcpy(m.body.tm_sub.channel_path, "//var/eka/sock/secret-1-2-0");
    auto r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, -1000);
    EXPECT_EQ(r->body.tm_sub.error_number, 13);
    // A refused subscription gets id 0 and nothing is stored, as the empty listing shows.
    EXPECT_EQ(r->body.tm_sub.subscription_id, 0);
    EXPECT_EQ(sim_.ctl({"subscriptions"}).out, "");

    // m is reused with a different item, so only the no-done switch explains the id of 0 on an
    // accepted subscription.
    ctl({"no-done", "on"});
    std::strcpy(m.body.tm_sub.item_name, "open");
    r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(r->body.tm_sub.subscription_id, 0);
}

TEST_F(SimProtocol, ActionsRegisterInvokeAndUnregister)
{
    client_.open_action_queue();
    // Registration is sent without a client id, and its reply queue is the action queue. The
    // response and every later action message therefore arrive there, not on the reply queue.
    eka_msg reg = RawClient::make(eka::wire::APP_ACTION_REGISTRATION_REQUEST);
    std::snprintf(reg.reply_queue, sizeof reg.reply_queue, "%s", client_.action_name().c_str());
    reg.client_id = -1;
    std::strcpy(reg.body.action.app_name, "fw");
    reg.body.action.callback = 0x55aa00ff1234ull;
    ASSERT_TRUE(client_.send(reg));
    auto r = client_.action_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_ACTION_REGISTRATION_RESPONSE);
    EXPECT_EQ(r->result, 0);
    // The registration gets its own client id, larger than the one the handle exchange gave.
    int64_t slot1 = r->client_id;
    EXPECT_GT(slot1, client_.client_id);

    auto line = sim_.wait_journal("APP_ACTION_REGISTRATION_REQUEST");
    ASSERT_TRUE(line);
    EXPECT_EQ(json_field(*line, "app_name"), "fw");
    // The opaque callback value is journalled as hex.
    EXPECT_EQ(json_field(*line, "callback"), "0x55aa00ff1234");

    // The argument text is cut to fit before the callback.
    ctl({"action", "fw", "update", std::string(300, 'a')});
    // Worked example: "update" plus a space plus 300 'a' is cut so that the arguments read "update
    // " and 256 'a', 263 characters in all.
    r = client_.action_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_ACTION_EXECUTE_REQUEST);
    EXPECT_STREQ(r->body.action.app_name, "fw");
    EXPECT_EQ(std::string(r->body.action.arguments), "update " + std::string(256, 'a'));
    // The callback from registration is sent back unchanged with each execution.
    EXPECT_EQ(r->body.action.callback, 0x55aa00ff1234ull);

    // The raw form delivers the app name and arguments given on the command rather than the
    // registered ones, and the callback is 0.
    ctl({"action-raw", "fw", "0", "other", "x"});
    r = client_.action_message();
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->body.action.app_name, "other");
    EXPECT_STREQ(r->body.action.arguments, "x");
    EXPECT_EQ(r->body.action.callback, 0u);

    // An action for an app with no registration fails the control command.
    EXPECT_EQ(sim_.ctl({"action", "nobody"}).status, 1);

    eka_msg unreg = RawClient::make(eka::wire::APP_ACTION_UNREGISTRATION_REQUEST);
    // Unregistration names the registration by the client id returned from registering.
    unreg.client_id = slot1;
    std::strcpy(unreg.body.action.app_name, "fw");
    ASSERT_TRUE(client_.send(unreg));
    r = client_.action_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_ACTION_UNREGISTRATION_RESPONSE);
    EXPECT_EQ(r->result, 0);
    ASSERT_TRUE(client_.send(unreg)); // no longer registered
    r = client_.action_message();
    ASSERT_TRUE(r);
    // Unregistering a second time is answered with -1000 instead of being ignored.
    EXPECT_EQ(r->result, -1000);

    // Registered again (same client id), then told unasked that it is gone.
    reg.client_id = slot1;
    // Reusing the earlier id makes the simulator keep it, rather than assign a new one.
    ASSERT_TRUE(client_.send(reg));
    r = client_.action_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->client_id, slot1);
    // The simulator pushes an unregistration response nobody asked for and drops the registration.
    ctl({"unregistered", "fw"});
    r = client_.action_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_ACTION_UNREGISTRATION_RESPONSE);
    EXPECT_EQ(sim_.ctl({"registrations"}).out, "");

    // The refusal applies to the next registration by that name, with the result given here.
    ctl({"refuse-register", "fw", "-1011"});
    ASSERT_TRUE(client_.send(reg));
    r = client_.action_message();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, -1011);
}

TEST_F(SimProtocol, FileUploadAndDownload)
{
    // The file lives in the simulator's state directory, and its absolute path is sent, so no
    // working directory matters.
    std::string local = sim_.state_dir() + "/notes.txt";
    write_file(local, "some notes\n");
    Channel up("//var/eka/sock/notes.txt-1-2-0");
    eka_msg m = client_.request(eka::wire::APP_FILE_SUBSCRIBE_REQUEST);
    std::strcpy(m.body.file_sub.file_name, "notes.txt");
    std::strcpy(m.body.file_sub.path, local.c_str());
    std::strcpy(m.body.file_sub.channel_path, up.path().c_str());
    std::strcpy(m.body.file_sub.extra, "label");
    m.body.file_sub.transfer_direction = eka::wire::kDirectionUpload;
    auto r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_FILE_SUBSCRIBE_RESPONSE);
    EXPECT_EQ(r->result, 0);
    int32_t transfer = r->body.file_sub.transfer_id;
    EXPECT_GT(transfer, 0);
    // A 608-byte record arriving on the channel marks the upload as finished; the cloud copy is
    // checked next.
    EXPECT_EQ(up.read_record(608).size(), 608u);
    EXPECT_EQ(read_file(sim_.cloud_dir() + "/notes.txt"), "some notes\n");
    auto line = sim_.wait_journal("APP_FILE_SUBSCRIBE_REQUEST");
    ASSERT_TRUE(line);
    EXPECT_EQ(json_field(*line, "extra"), "label");
    // The journal shows the direction as its raw number.
    EXPECT_EQ(json_field(*line, "transfer_direction"), "1");

    eka_msg done = m;
    done.msg_type = eka::wire::APP_FILE_SUBSCRIBE_DONE;
    // A handle_id of -1 is sent unchanged in the done notice, and the journal must echo it as is.
    done.body.file_sub.handle_id = -1;
    done.body.file_sub.transfer_id = transfer;
    ASSERT_TRUE(client_.send(done));
    line = sim_.wait_journal("APP_FILE_SUBSCRIBE_DONE");
    ASSERT_TRUE(line);
    EXPECT_EQ(json_field(*line, "handle_id"), "-1");
    EXPECT_EQ(json_field(*line, "transfer_id"), std::to_string(transfer));

    // A relative path is the client's: read through its working directory.
    char cwd[4096];
    // The working directory is restored before r is checked, so a failed assertion cannot leave
    // the test process in the state directory.
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(sim_.state_dir().c_str()), 0);
    write_file("relative.txt", "from the cwd");
    // m still holds the upload direction and the first channel's path from the earlier request.
    std::strcpy(m.body.file_sub.file_name, "relative.txt");
    std::strcpy(m.body.file_sub.path, "relative.txt");
    r = client_.exchange(m);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(read_file(sim_.cloud_dir() + "/relative.txt"), "from the cwd");

    // Download: served from the cloud into the agent's received files.
    write_file(sim_.cloud_dir() + "/fw.bin", "firmware");
    Channel down("//var/eka/sock/fw.bin-1-2-0");
    m = client_.request(eka::wire::APP_FILE_SUBSCRIBE_REQUEST);
    std::strcpy(m.body.file_sub.file_name, "fw.bin");
    std::strcpy(m.body.file_sub.channel_path, down.path().c_str());
    m.body.file_sub.transfer_direction = eka::wire::kDirectionDownload;
    r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    std::string record = down.read_record(608);
    ASSERT_EQ(record.size(), 608u);
    eka::wire::file_channel_record rec;
    std::memcpy(&rec, record.data(), sizeof rec);
    // The record's source_path tells the client where the received copy was put.
    EXPECT_EQ(std::string(rec.source_path), sim_.received_dir() + "/fw.bin");
    EXPECT_EQ(read_file(rec.source_path), "firmware");

    // A file the cloud does not have is refused with its error number.
    std::strcpy(m.body.file_sub.file_name, "missing.bin");
    r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, -1000);
    EXPECT_EQ(r->body.file_sub.error_number, ENOENT);
}

TEST_F(SimProtocol, FileRefusalPendingAndSourceOverride)
{
    // All three overrides are keyed by file name and apply only to the matching request.
    ctl({"refuse-file", "a.bin", "-1000", "28"});
    ctl({"pending-file", "b.bin"});
    ctl({"file-source", "c.bin", "/nonexistent/c.bin"});

    eka_msg m = client_.request(eka::wire::APP_FILE_SUBSCRIBE_REQUEST);
    std::strcpy(m.body.file_sub.file_name, "a.bin");
    std::strcpy(m.body.file_sub.channel_path, "//var/eka/sock/a.bin-1-2-0");
    auto r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, -1000);
    EXPECT_EQ(r->body.file_sub.error_number, 28);
    // A refused transfer gets id 0 as well as the given error number.
    EXPECT_EQ(r->body.file_sub.transfer_id, 0);

    Channel pending("//var/eka/sock/b.bin-1-2-0");
    std::strcpy(m.body.file_sub.file_name, "b.bin");
    std::strcpy(m.body.file_sub.channel_path, pending.path().c_str());
    r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    // A pending transfer is accepted, but nothing is written to its channel. It shows in the
    // transfers listing with the requesting client's id.
    EXPECT_NE(sim_.ctl({"transfers"}).out.find("b.bin download client " + std::to_string(client_.client_id) +
                                               " pending"),
              std::string::npos);

    Channel other("//var/eka/sock/c.bin-1-2-0");
    std::strcpy(m.body.file_sub.file_name, "c.bin");
    std::strcpy(m.body.file_sub.channel_path, other.path().c_str());
    r = client_.exchange(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    std::string record = other.read_record(608);
    ASSERT_EQ(record.size(), 608u);
    // The source path is read at a fixed byte offset rather than through file_channel_record, to
    // check the simulator writes it there. The overriding path is sent even though nothing exists
    // at it.
    EXPECT_STREQ(record.data() + 217, "/nonexistent/c.bin");
}

// What the client names for upload need not be a regular file; the agent
// refuses it and must come to no harm opening it.
TEST_F(SimProtocol, UploadOfSomethingOtherThanAFileIsRefusedHarmlessly)
{
    // A fatal assertion inside the lambda only returns from the lambda, so the next call still
    // runs.
    auto upload = [&](const std::string &path) {
        eka_msg m = client_.request(eka::wire::APP_FILE_SUBSCRIBE_REQUEST);
        std::strcpy(m.body.file_sub.file_name, "not-a-file");
        std::strcpy(m.body.file_sub.path, path.c_str());
        std::strcpy(m.body.file_sub.channel_path, "//var/eka/sock/not-a-file-1-2-0");
        m.body.file_sub.transfer_direction = eka::wire::kDirectionUpload;
        auto r = client_.exchange(m);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->result, -1000);
        EXPECT_NE(r->body.file_sub.error_number, 0);
    };

    // A FIFO without a writer: a blocking open would stall the agent.
    const std::string fifo = sim_.state_dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    upload(fifo);

    // A terminal: the daemon leads its own session, so an open without
    // O_NOCTTY would make it the controlling one, and its hang-up would
    // stop the agent.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // Without a pseudo-terminal the rest is skipped; the FIFO case has already run by then.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    upload(ptsname(master));
    close(master);
    // A ping that still succeeds shows the simulator survived opening the terminal.
    EXPECT_EQ(sim_.ctl({"ping"}).status, 0);
}

TEST_F(SimProtocol, DeleteNoticeForgetsTheClient)
{
    // The client is listed under its reply queue name before the delete notice.
    EXPECT_NE(sim_.ctl({"clients"}).out.find(client_.reply_name()), std::string::npos);
    eka_msg m = client_.request(eka::wire::APP_REPLY_QUEUE_DELETE_REQUEST);
    ASSERT_TRUE(client_.send(m));
    auto line = sim_.wait_journal("APP_REPLY_QUEUE_DELETE_REQUEST");
    ASSERT_TRUE(line);
    EXPECT_EQ(json_field(*line, "client_id"), std::to_string(client_.client_id));
    // reserved is 0 because request() zeroed the message.
    EXPECT_EQ(json_field(*line, "reserved"), "0");
    EXPECT_EQ(sim_.ctl({"clients"}).out, "");

    // A forgotten client gets no answer; the simulator goes on serving.
    ASSERT_TRUE(client_.send(client_.request(eka::wire::APP_STATUS_REQUEST)));
    ASSERT_TRUE(client_.get_handle());
    auto r = client_.exchange(client_.request(eka::wire::APP_INFO_REQUEST));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg_type, eka::wire::APP_INFO_RESPONSE);
}

TEST_F(SimProtocol, OddMessagesAreJournalledAndSurvived)
{
    // Short message, unknown type, unterminated reply queue, channel paths
    // that are not FIFOs.
    int32_t short_type = 29;
    // A 4-byte message carries only the type.
    ASSERT_TRUE(client_.send_raw(&short_type, sizeof short_type));
    ASSERT_TRUE(client_.send(RawClient::make(77)));
    eka_msg bad = RawClient::make(eka::wire::APP_HANDLE_REQUEST);
    std::memset(bad.reply_queue, 'q', sizeof bad.reply_queue);
    ASSERT_TRUE(client_.send(bad));
    write_file(sim_.state_dir() + "/plain", "keep me");
    eka_msg sub = client_.request(eka::wire::APP_TM_SUBSCRIBE_REQUEST);
    std::strcpy(sub.body.tm_sub.item_name, "x");
    // The channel path names a regular file. The set that follows must not write into it, which
    // the unchanged content confirms.
    std::strcpy(sub.body.tm_sub.channel_path, (sim_.state_dir() + "/plain").c_str());
    auto r = client_.exchange(sub);
    ASSERT_TRUE(r);
    ctl({"set", "x", "double", "1"});
    EXPECT_EQ(read_file(sim_.state_dir() + "/plain"), "keep me");

    // Five lines: the fixture's handle request, then the four odd messages in the order sent. j[0]
    // is therefore the handle request and j[4] the subscription.
    auto lines = sim_.wait_journal_count([](const std::string &) { return true; }, 5);
    ASSERT_TRUE(lines);
    const auto &j = *lines;
    // A short message is still classed by its type. The size is the 4 bytes received, and
    // client_id is 0 since no id was in the bytes.
    EXPECT_NE(j[1].find(R"("type":"APP_STATUS_REQUEST","msg_type":29,"size":4,"client_id":0)"), std::string::npos)
        << j[1];
    EXPECT_NE(j[2].find(R"("type":"UNKNOWN","msg_type":77)"), std::string::npos) << j[2];
    EXPECT_NE(j[3].find(R"("reply_queue_unterminated":true)"), std::string::npos) << j[3];
    EXPECT_EQ(sim_.ctl({"ping"}).status, 0);
}

TEST_F(SimProtocol, RandomMessagesAreJournalledAndSurvived)
{
    // Random types, sizes and bodies, half of them from the known client so
    // that they reach the handlers; every one is journalled and the
    // simulator stays up (the sanitizer build checks its memory use).
    std::mt19937 random(20240611);
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) {
        eka_msg m;
        // Every byte is overwritten from the generator before the type and id are set, so no field
        // keeps stale stack contents.
        auto *bytes = reinterpret_cast<uint8_t *>(&m);
        for (size_t b = 0; b < sizeof m; ++b)
            bytes[b] = static_cast<uint8_t>(random());
        // Types stay within 0 to 31, so most messages hit known request types rather than the
        // unknown path.
        m.msg_type = static_cast<int32_t>(random() % 32);
        if (i % 2)
            m.client_id = client_.client_id;
        // Every fifth message, those with i % 5 == 0, is cut to a random length below the full
        // size. The rest are sent whole. For example, message 0 is short and message 1 is full
        // size with the known client id.
        size_t size = i % 5 ? sizeof m : random() % sizeof m;
        ASSERT_TRUE(client_.send_raw(&m, size));
    }
    // One line more than sent because the fixture's handle request is journalled first.
    EXPECT_TRUE(sim_.wait_journal_count([](const std::string &) { return true; }, kMessages + 1));
    EXPECT_EQ(sim_.ctl({"ping"}).status, 0);
    // The exact count shows no message was journalled twice or lost.
    EXPECT_EQ(sim_.ctl({"lines"}).out, std::to_string(kMessages + 1) + "\n");
}

} // namespace
