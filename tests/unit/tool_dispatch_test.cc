// Whole sub-commands in process against the fake agent: rudidu_main runs
// init (which opens the agent handle), run and free, and each row checks
// the exit status, both output streams and what the agent received.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "agent/wire.h"
#include "platform/channel_seam.h"
#include "support/fake_agent.h"
#include "support/isolation.h"
#include "tool/rudidu.h"

namespace {

using namespace eka::wire;
using testsupport::FakeAgent;

using Check = std::function<void(const std::vector<eka_msg> &)>;
using Responder = FakeAgent::Responder;

// Describes one whole run of the tool. `status` is compared with what `rudidu_main` returns, and
// `out` and `err` with everything written to file descriptors 1 and 2. `check` runs last, on every
// message the agent received.
struct Row {
    const char *intent;
    std::vector<std::string> args; // after the program name
    const char *debug;             // RURU_RODEZ value, or null for unset
    int status;
    std::string out;
    std::string err;
    Check check = nullptr;         // what the agent received
    Responder responder = nullptr; // null: the fake agent's defaults
};

// Lets gtest name each parameterised case by its intent text instead of printing the raw bytes of
// the row.
void PrintTo(const Row &row, std::ostream *os) { *os << row.intent; }

// Scans in the order the agent received the messages and returns the first one of the given type,
// or null. Later messages of the same type are never looked at.
const eka_msg *find_type(const std::vector<eka_msg> &msgs, int32_t type)
{
    for (const auto &m : msgs)
        if (m.msg_type == type)
            return &m;
    return nullptr;
}

// The data object of the one post the row made.
const eka_tm_data &posted_data(const std::vector<eka_msg> &msgs)
{
    // The function returns a reference, so the missing case needs an object that outlives the
    // call. When no post was made, the EXPECT below records the failure and callers read this
    // zero-initialised record instead of following a null pointer.
    static eka_tm_data none{};
    const eka_msg *m = find_type(msgs, APP_TM_POST_DATA_REQUEST);
    EXPECT_NE(m, nullptr) << "no data post";
    if (!m)
        return none;
    // The post carries the telemetry object inline in `body.post.object`, and it is read here as a
    // data object.
    return *reinterpret_cast<const eka_tm_data *>(m->body.post.object);
}

// Same lookup as `posted_data`, but for the common header of whichever post type the caller names,
// such as an alarm or event request.
const eka_tm_object &posted_header(const std::vector<eka_msg> &msgs, int32_t type)
{
    static eka_tm_object none{};
    const eka_msg *m = find_type(msgs, type);
    EXPECT_NE(m, nullptr) << "no post of type " << type;
    if (!m)
        return none;
    return *reinterpret_cast<const eka_tm_object *>(m->body.post.object);
}

// Used by rows that stop before posting, to show that no data post reached the agent.
Check no_post = [](const std::vector<eka_msg> &msgs) {
    EXPECT_EQ(find_type(msgs, APP_TM_POST_DATA_REQUEST), nullptr);
};

// Answers a data-item subscription with a double value on the channel.
Responder deliver_double(double value, int32_t result = 0)
{
    // `value` and `result` are captured by copy because the responder is called long after this
    // function has returned.
    return [value, result](const eka_msg &req, FakeAgent &agent) {
        // Every other request gets the fake agent's default answer, so opening and releasing the
        // handle behave as usual.
        if (req.msg_type != APP_TM_SUBSCRIBE_REQUEST) {
            agent.default_respond(req);
            return;
        }
        // The subscription response goes out before the channel record. A nonzero `result` makes
        // the client see a refused subscription.
        eka_msg r = FakeAgent::make(APP_TM_SUBSCRIBE_RESPONSE);
        r.result = result;
        agent.reply_slot0(r);
        // A refused subscription writes nothing to the channel, so the client sees only the error
        // result.
        if (result != 0)
            return;
        tm_channel_record rec{};
        rec.object.hdr.tag = EKA_TM_OBJECT_TAG;
        rec.object.hdr.kind = EKA_TM_DATA;
        // The record is named after the item in the request, so it matches what the client
        // subscribed to.
        std::strcpy(rec.object.hdr.name, req.body.tm_sub.item_name);
        rec.object.desc.datatype = EKA_TM_DOUBLE;
        rec.object.desc.value.number = value;
        // Writes the record to the channel path that the client put in its own request.
        FakeAgent::write_channel(req.body.tm_sub.channel_path, &rec, sizeof rec);
    };
}

// Refuses every post with the agent status 3.
Responder refuse_posts = [](const eka_msg &req, FakeAgent &agent) {
    // Only event posts are refused; everything else is answered normally. The row that uses this
    // expects exit status -1010 and the error message naming the event.
    if (req.msg_type != APP_TM_POST_EVENT_REQUEST) {
        agent.default_respond(req);
        return;
    }
    eka_msg r = FakeAgent::make(APP_TM_POST_RESPONSE);
    // The refusal sits in the post body's `status`; `result` keeps whatever `make` gave it.
    r.body.post.status = 3;
    agent.reply_slot0(r);
};

// Accepts a file subscription and reports the transfer done; a download's
// record names `source` as the file the agent fetched.
Responder transfer(int32_t result, const char *source = "")
{
    // `source` is kept as a pointer, so it must outlive the responder. The callers pass string
    // literals or the constant path arrays below.
    return [result, source](const eka_msg &req, FakeAgent &agent) {
        if (req.msg_type != APP_FILE_SUBSCRIBE_REQUEST) {
            agent.default_respond(req);
            return;
        }
        eka_msg r = FakeAgent::make(APP_FILE_SUBSCRIBE_RESPONSE);
        r.result = result;
        agent.reply_slot0(r);
        if (result != 0)
            return;
        file_channel_record rec{};
        // For an upload the default empty `source` is copied, so the record names no file.
        std::strcpy(rec.source_path, source);
        FakeAgent::write_channel(req.body.file_sub.channel_path, &rec, sizeof rec);
    };
}

// After the registration, the cloud executes the action for `app` with
// `args`, handing back the handler the client registered.
Responder execute(const char *app, const char *args)
{
    // The default answer goes out first, so the registration gets its normal reply before the
    // execute request arrives.
    return [app, args](const eka_msg &req, FakeAgent &agent) {
        agent.default_respond(req);
        if (req.msg_type != APP_ACTION_REGISTRATION_REQUEST)
            return;
        // For a registration only, an execute request follows on the second reply slot. It carries
        // back the callback from the registration, so the client reaches the handler it
        // registered.
        eka_msg r = FakeAgent::make(APP_ACTION_EXECUTE_REQUEST);
        std::strcpy(r.body.action.app_name, app);
        std::strcpy(r.body.action.arguments, args);
        r.body.action.callback = req.body.action.callback;
        agent.reply_slot1(r);
    };
}

// Files of the transfer rows live in the test's private /var/eka.
constexpr const char upload_file[] = "/var/eka/up.txt";
// SetUp writes "payload" here. The download row expects that text to have been copied into
// `download_dir`.
constexpr const char download_source[] = "/var/eka/source.bin";
constexpr const char download_dir[] = "/var/eka/dl";

// Returns the whole file, or an empty string when the file cannot be opened, so a missing download
// compares equal to "".
std::string file_text(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// The exact message shared by the two rows whose create run stops for lack of a typed value.
const std::string require_typed =
    "ERROR: rudidu_dataitem_create: Require name, type and value option!\n";

// Each row is an independent in-process run. Rows with an empty `err` also prove that nothing was
// printed to stderr.
const Row rows[] = {
    {"setval posts a double", {"dataitem", "setval", "-n", "temp", "-t", "double", "-v", "21.5"},
     nullptr, 0, "", "",
     [](const auto &msgs) {
         const auto &d = posted_data(msgs);
         EXPECT_STREQ(d.hdr.name, "temp");
         EXPECT_EQ(d.desc.datatype, EKA_TM_DOUBLE);
         EXPECT_EQ(d.desc.value.number, 21.5);
         EXPECT_EQ(d.hdr.priority, 1); // setval does not pass the priority
     }},
    {"create posts the low 32 bits of an int and the priority",
     {"dataitem", "create", "-n", "i", "-t", "int", "-v", "3000000000", "-p", "high"}, nullptr, 0, "",
     "",
     [](const auto &msgs) {
         const auto &d = posted_data(msgs);
         // 3000000000 minus 2^32 is -1294967296, the low 32 bits read as signed; `-p high` becomes
         // priority 2.
         EXPECT_EQ(d.desc.value.number, -1294967296.0);
         EXPECT_EQ(d.hdr.priority, 2);
     }},
    {"bool 2 is posted as true", {"dataitem", "setval", "-n", "b", "-t", "bool", "-v", "2"}, nullptr,
     0, "", "",
     [](const auto &msgs) {
         const auto &d = posted_data(msgs);
         EXPECT_EQ(d.desc.datatype, EKA_TM_BOOL);
         // Any nonzero number counts as true, so "2" is posted with the flag 1.
         EXPECT_EQ(d.desc.value.flag, 1);
     }},
    {"bool true (no digits) is posted as false", {"dataitem", "setval", "-n", "b", "-t", "bool", "-v", "true"},
     nullptr, 0, "", "", [](const auto &msgs) { EXPECT_EQ(posted_data(msgs).desc.value.flag, 0); }},
    {"string value", {"dataitem", "setval", "-n", "s", "-t", "string", "-v", "hello"}, nullptr, 0, "", "",
     [](const auto &msgs) {
         const auto &d = posted_data(msgs);
         EXPECT_EQ(d.desc.datatype, EKA_TM_STRING);
         EXPECT_STREQ(d.text_value, "hello");
     }},
    {"create without -t opens the handle, then stops with 1", {"dataitem", "create", "-n", "a", "-v", "1"},
     nullptr, 1, "", require_typed, no_post},
    {"-t without -v passes init, then stops with 1", {"dataitem", "create", "-n", "a", "-t", "foo"},
     nullptr, 1, "", require_typed, no_post},
    {"alarm severity defaults to 100", {"alarm", "send", "-n", "al"}, nullptr, 0, "", "",
     [](const auto &msgs) {
         // Without `-s` the alarm goes out with severity 100.
         const auto &h = posted_header(msgs, APP_TM_POST_ALARM_REQUEST);
         EXPECT_STREQ(h.name, "al");
         EXPECT_EQ(h.severity, 100);
     }},
    {"alarm severity without digits is 0", {"alarm", "send", "-n", "al", "-s", "abc"}, nullptr, 0, "",
     "", [](const auto &msgs) { EXPECT_EQ(posted_header(msgs, APP_TM_POST_ALARM_REQUEST).severity, 0); }},
    {"event with description", {"event", "send", "-n", "ev", "-d", "it happened"}, nullptr, 0, "", "",
     [](const auto &msgs) {
         const auto &h = posted_header(msgs, APP_TM_POST_EVENT_REQUEST);
         EXPECT_STREQ(h.name, "ev");
         EXPECT_STREQ(h.description, "it happened");
     }},
    {"refused post passes the result code through", {"event", "send", "-n", "ev"}, nullptr, -1010, "",
     "ERROR: Post data item \"ev\" to cloud failed!\n", nullptr, refuse_posts},
    {"utils show prints the agent's status text", {"utils", "show", "-x"}, nullptr, 0, "\nagent ok\n", "",
     [](const auto &msgs) { EXPECT_NE(find_type(msgs, APP_STATUS_REQUEST), nullptr); }},
    {"file without direction passes init, then stops with 2", {"file", "subscribe", "-n", "f"}, nullptr,
     2, "", "ERROR: rudidu_file_subscribe: Require name and --up/--down option!\n"},
    {"debug mode traces parsing and the status", {"event", "send", "-n", "ev"}, "1", 0, "",
     "Parse opt: c=0x6e(n), optopt=0, optarg=\"ev\" optind=3\n"
     "Parse opt: name=ev, desc=\"(null)\"\n"
     "## Return: 0 ##\n"},
    {"subscribe prints the value, then runs the command",
     {"dataitem", "subscribe", "-n", "temp", "-o", "-c", "echo ran"}, nullptr, 0, "21.500000ran\n", "",
     nullptr, deliver_double(21.5)},
    {"subscribe without -o prints nothing", {"dataitem", "subscribe", "-n", "temp", "-T", "30"}, nullptr,
     0, "", "", nullptr, deliver_double(1)},
    {"failed subscription: the command does not run",
     {"dataitem", "subscribe", "-n", "temp", "-c", "echo ran"}, nullptr, -1000, "",
     "ERROR: Subscribe data item \"temp\" failed!\n", nullptr, deliver_double(1, -1000)},
    {"failing command after the change", {"dataitem", "subscribe", "-n", "temp", "-c", "exit 3"},
     nullptr, -1000, "", "ERROR: System run \"exit 3\" failed!\n", nullptr, deliver_double(1)},

    {"upload, then the command", {"file", "subscribe", "-n", upload_file, "-U", "-c", "echo sent"},
     nullptr, 0, "sent\n", "",
     [](const auto &msgs) {
         const eka_msg *m = find_type(msgs, APP_FILE_SUBSCRIBE_REQUEST);
         ASSERT_NE(m, nullptr);
         // The only thing checked on an upload is that the request asked for the upload direction.
         EXPECT_EQ(m->body.file_sub.transfer_direction, kDirectionUpload);
     },
     transfer(0)},
    {"download into the -p directory", {"file", "subscribe", "-n", "got.bin", "-D", "-p", download_dir, "-T", "45"},
     nullptr, 0, "", "",
     [](const auto &msgs) {
         const eka_msg *m = find_type(msgs, APP_FILE_SUBSCRIBE_REQUEST);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->body.file_sub.transfer_direction, kDirectionDownload);
         // The agent's record names `download_source` as the fetched file. The tool must have
         // copied it to `<-p directory>/<name>`, so the test reads back the "payload" text SetUp
         // wrote.
         EXPECT_EQ(file_text(std::string(download_dir) + "/got.bin"), "payload");
     },
     transfer(0, download_source)},
    {"refused upload: the command does not run", {"file", "subscribe", "-n", upload_file, "-U", "-c", "echo sent"},
     nullptr, -1000, "", "ERROR: Subscribe file \"/var/eka/up.txt\" upload failed!\n", nullptr,
     transfer(-1000)},
    {"an agent result of 256 exits 1, not 0 (the low 8 bits)",
     {"file", "subscribe", "-n", upload_file, "-U", "-c", "echo sent"}, nullptr, 1, "",
     "ERROR: Subscribe file \"/var/eka/up.txt\" upload failed!\n", nullptr, transfer(256)},
    {"action runs the given command", {"action", "subscribe", "-n", "app", "-c", "echo own command"},
     nullptr, 0, "own command\n", "", nullptr, execute("app", "dropped")},
    {"action without -c runs the application with the arguments", {"action", "subscribe", "-n", "echo"},
     nullptr, 0, "hello there\n", "", nullptr, execute("echo", "hello there")},
};

// Runs before every row, rewriting both transfer files and making the download directory. `mkdir`
// failing because the directory already exists is ignored.
class ToolDispatch : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        // Creates or truncates each file and writes its known contents.
        for (const auto &[path, text] : {std::pair{upload_file, "up"}, std::pair{download_source, "payload"}}) {
            FILE *f = std::fopen(path, "w");
            ASSERT_NE(f, nullptr) << path;
            std::fputs(text, f);
            std::fclose(f);
        }
        mkdir(download_dir, 0755);
    }
};

TEST_P(ToolDispatch, Row)
{
    const Row &row = GetParam();
    // A null responder lets the fake agent answer everything with its defaults.
    FakeAgent agent(row.responder);

    // The argument vector starts with the program name and ends with a null pointer. Its elements
    // point into `words`, which must live until `rudidu_main` returns.
    std::vector<std::string> words{"rudidu"};
    words.insert(words.end(), row.args.begin(), row.args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The variable is set or removed before every run so a row never depends on what an earlier
    // one left.
    if (row.debug)
        setenv("RURU_RODEZ", row.debug, 1);
    else
        unsetenv("RURU_RODEZ");
    // File descriptors are captured rather than streams, so the output of shell commands the tool
    // runs, such as `echo ran`, is captured too.
    testsupport::FdCapture out(1), err(2);
    int status = rudidu_main(static_cast<int>(words.size()), argv.data());
    std::string out_text = out.stop(), err_text = err.stop();
    unsetenv("RURU_RODEZ");
    // Resets the library's debug flag whatever the run set, so traces do not leak into later
    // tests.
    voza_set_debug(0);

    EXPECT_EQ(status, row.status);
    EXPECT_EQ(out_text, row.out);
    EXPECT_EQ(err_text, row.err);

    // The free hook released the handle: the agent hears of the reply queue.
    auto deleted = [&] {
        return find_type(agent.received(), APP_REPLY_QUEUE_DELETE_REQUEST) != nullptr;
    };
    // Waits for one more message at a time, until the reply queue delete request shows up or
    // `wait_for` gives up.
    for (size_t n = agent.received().size() + 1; !deleted() && agent.wait_for(n); ++n) {
    }
    EXPECT_TRUE(deleted());
    // Besides the agent being told, the process-wide handle must be null again after free.
    EXPECT_EQ(voza_get_handle(), nullptr);
    // The row's own check runs after the release, on the full list of received messages.
    if (row.check)
        row.check(agent.received());
}

// One test instance per element of `rows`, named through `PrintTo`.
INSTANTIATE_TEST_SUITE_P(Rows, ToolDispatch, ::testing::ValuesIn(rows));

// The option slots are cleared after free, so a sub-command whose init
// fails before allocating hands null (not an old record) to free.
TEST(ToolDispatchSlots, ClearedAfterFree)
{
    // Default responder: the event post is accepted and the run exits 0.
    FakeAgent agent;
    std::vector<std::string> words{"rudidu", "event", "send", "-n", "ev"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    testsupport::FdCapture err(2);
    EXPECT_EQ(rudidu_main(5, argv.data()), 0);
    err.stop();
    // Walks the event command table up to the entry with a null name. Every entry's `opts` slot
    // must be null again after the run.
    for (const rudidu_cmd *e = rudidu_event_cmds; e->name; ++e)
        EXPECT_EQ(e->opts, nullptr) << e->name;
}

// -T 4294967295 is the time-out -1: the agent accepts the upload, but the
// wait on the channel fails at once. The upload fails with it and the
// post-command does not run.
TEST(ToolDispatchChannelWait, FailedWaitFailsTheUploadAndRunsNoCommand)
{
    FakeAgent agent;
    // The acceptance is queued as the client makes its channel, just before
    // it sends the request: an exchange whose time-out has already run out
    // still finds it.
    static FakeAgent *accepting = nullptr;
    accepting = &agent;
    // `set_channel_made_hook` returns the hook it replaces, which is put back once the run is
    // done.
    const auto previous = eka::seam::set_channel_made_hook(
        [](const char *) { accepting->reply_slot0(FakeAgent::make(APP_FILE_SUBSCRIBE_RESPONSE)); });
    // Creates an empty upload file so the tool's check that the file exists passes and the run
    // reaches the agent.
    FILE *f = std::fopen(upload_file, "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The post-command would create this marker file, so its absence shows the command never ran.
    const std::string ran = "/var/eka/command-ran";
    std::vector<std::string> words{"rudidu", "file", "subscribe", "-n", upload_file, "-U",
                                   "-T", "4294967295", "-c", "touch " + ran};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    unsetenv("RURU_RODEZ");
    testsupport::FdCapture out(1), err(2);
    const int status = rudidu_main(static_cast<int>(words.size()), argv.data());
    const std::string out_text = out.stop(), err_text = err.stop();
    // Restores the previous hook so later tests make channels without queuing acceptances.
    eka::seam::set_channel_made_hook(previous);

    EXPECT_EQ(status, -1000);
    // The channel wait error is printed on stdout, and the tool's own failure message on stderr.
    EXPECT_EQ(out_text, "eka_file_upload: error waiting on channel\n");
    EXPECT_EQ(err_text, "ERROR: Subscribe file \"/var/eka/up.txt\" upload failed!\n");
    struct stat st{};
    // `stat` must fail: the marker does not exist.
    EXPECT_NE(stat(ran.c_str(), &st), 0) << "the post-command ran";
}

} // namespace
