// Levelled logging. The test process takes its own mount namespace in which
// /dev is a writable overlay holding a datagram socket at /dev/log, so every
// record sent to the system log is read back with its priority, facility,
// identity and process id; the copy on standard error (LOG_PERROR) and the
// log stream are checked beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "eka_platform.h"
#include "support/isolation.h"

namespace {

using testsupport::FdCapture;

constexpr int kFacility = 128; // LOG_LOCAL0

// Level and stream as the process starts, taken before any test runs.
uint32_t initial_level = 0;
FILE *initial_stream = nullptr;

struct Record {
    int pri = -1;     // facility | priority
    std::string tag;  // identity[pid]
    std::string text; // the message, trailing newline removed
};

// Owns the private /dev with the listening /dev/log socket.
class SystemLogSink : public ::testing::Environment {
public:
    void SetUp() override
    {
        initial_level = eka_getlog_level();
        initial_stream = eka_getlog_fs();
        if ((error_ = testsupport::enter_private_mount_namespace()) != 0)
            return;
        scratch_ = std::make_unique<testsupport::ScratchDir>();
        if ((error_ = testsupport::make_writable_overlay("/dev", scratch_->path())) != 0)
            return;
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            error_ = errno;
    }

    void TearDown() override
    {
        if (socket_ >= 0)
            close(socket_);
        umount2("/dev", MNT_DETACH);
        scratch_.reset();
    }

    int error() const { return error_; }

    // The next record already sent, if any: syslog hands the datagram over
    // before it returns, so nothing needs waiting for.
    std::optional<Record> next()
    {
        char buf[65536];
        const ssize_t got = recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0)
            return std::nullopt;
        return parse(std::string(buf, static_cast<size_t>(got)));
    }

    std::vector<Record> drain()
    {
        std::vector<Record> records;
        while (auto r = next())
            records.push_back(*r);
        return records;
    }

private:
    // "<pri>Mmm dd hh:mm:ss tag: text"
    static Record parse(const std::string &raw)
    {
        Record r;
        const size_t close = raw.find('>');
        if (raw.empty() || raw[0] != '<' || close == std::string::npos)
            return r;
        r.pri = std::stoi(raw.substr(1, close - 1));
        const size_t colon = raw.find(": ", close);
        if (colon == std::string::npos)
            return r;
        const size_t tag_start = raw.rfind(' ', colon) + 1;
        r.tag = raw.substr(tag_start, colon - tag_start);
        r.text = raw.substr(colon + 2);
        if (!r.text.empty() && r.text.back() == '\n')
            r.text.pop_back();
        return r;
    }

    int error_ = 0;
    int socket_ = -1;
    std::unique_ptr<testsupport::ScratchDir> scratch_;
};

SystemLogSink *sink = nullptr;

const auto registered = ::testing::AddGlobalTestEnvironment(sink = new SystemLogSink);

std::string tag()
{
    return "duvozoz[" + std::to_string(getpid()) + "]";
}

// What LOG_PERROR copies to standard error for one message.
std::string stderr_line(const std::string &message)
{
    return tag() + ": " + message + "\n";
}

void vlog_to(uint32_t level, FILE *stream, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vlog_to(uint32_t level, FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    eka_vlog(level, stream, fmt, ap);
    va_end(ap);
}

// A log stream backed by a file that the test reads by descriptor, so that
// only flushed data is seen.
class StreamFile {
public:
    StreamFile() : file_(std::tmpfile()) {}
    ~StreamFile()
    {
        if (file_)
            std::fclose(file_);
    }
    StreamFile(const StreamFile &) = delete;
    StreamFile &operator=(const StreamFile &) = delete;
    FILE *get() const { return file_; }
    std::string flushed() const { return testsupport::read_fd(fileno(file_)); }

private:
    FILE *file_;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (sink->error() != 0 && testsupport::in_user_namespace())
            GTEST_SKIP() << "no private /dev/log in a user namespace (" << std::strerror(sink->error())
                         << "): the overlay on /dev needs real root";
        ASSERT_EQ(sink->error(), 0) << "private /dev/log: " << std::strerror(sink->error());
        ASSERT_EQ(eka_setlog_level(EKA_LOG_INFO), 0);
        eka_setlog_fs(nullptr);
        sink->drain();
    }
    void TearDown() override
    {
        eka_setlog_fs(nullptr);
        eka_setlog_level(EKA_LOG_INFO);
        sink->drain();
    }
};

TEST_F(LogTest, StartsAtInfoWithoutStream)
{
    EXPECT_EQ(initial_level, 3u);
    EXPECT_EQ(initial_stream, nullptr);
}

TEST_F(LogTest, WarningGoesToSystemLogAndStandardError)
{
    FdCapture err(STDERR_FILENO);
    eka_log(EKA_LOG_WARNING, "eka_ota_init :: OTA update task is already running");
    const std::string copied = err.stop();

    const auto records = sink->drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pri, kFacility | LOG_WARNING);
    EXPECT_EQ(records[0].tag, tag());
    EXPECT_EQ(records[0].text, "[WARNING] eka_ota_init :: OTA update task is already running");
    EXPECT_EQ(copied, stderr_line("[WARNING] eka_ota_init :: OTA update task is already running"));
}

TEST_F(LogTest, EachLevelHasItsNameAndPriority)
{
    struct Case {
        uint32_t level;
        const char *line;
        int priority;
    };
    // NOTICE logs at LOG_DEBUG, not at LOG_NOTICE.
    const Case cases[] = {
        {1, "[ERROR  ] level 1", LOG_ERR},   {2, "[WARNING] level 2", LOG_WARNING},
        {3, "[INFO   ] level 3", LOG_INFO},  {4, "[DEBUG  ] level 4", LOG_DEBUG},
        {5, "[NOTICE ] level 5", LOG_DEBUG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        // The mask lets through every priority up to the level's own.
        ASSERT_EQ(eka_setlog_level(c.level), 0);
        EXPECT_EQ(setlogmask(0), LOG_UPTO(c.priority));
        FdCapture err(STDERR_FILENO);
        eka_log(c.level, "level %u", c.level);
        EXPECT_EQ(err.stop(), stderr_line(c.line));
        const auto records = sink->drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].pri, kFacility | c.priority);
        EXPECT_EQ(records[0].text, c.line);
    }
}

// Every message level against every log level: written exactly when
// 1 <= message level <= log level (so level 0 and 6 never are).
TEST_F(LogTest, LevelFilter)
{
    StreamFile stream;
    eka_setlog_fs(stream.get());
    std::string expected_stream;
    for (uint32_t log_level = 0; log_level <= 5; ++log_level) {
        ASSERT_EQ(eka_setlog_level(log_level), 0);
        EXPECT_EQ(eka_getlog_level(), log_level);
        if (log_level == 0) {
            EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_EMERG));
        }
        for (uint32_t level = 0; level <= 6; ++level) {
            SCOPED_TRACE("log level " + std::to_string(log_level) + ", message level " +
                         std::to_string(level));
            const bool written = level >= 1 && level <= 5 && level <= log_level;
            FdCapture err(STDERR_FILENO);
            eka_log(level, "m%u/%u", level, log_level);
            const std::string copied = err.stop();
            const auto records = sink->drain();
            EXPECT_EQ(records.size(), written ? 1u : 0u);
            EXPECT_EQ(copied.empty(), !written) << copied;
            if (written)
                expected_stream += "[" + std::string("EMEGR  ERROR  WARNINGINFO   DEBUG  NOTICE ")
                                             .substr(level * 7, 7) +
                                   "] m" + std::to_string(level) + "/" +
                                   std::to_string(log_level) + "\n";
        }
    }
    EXPECT_EQ(stream.flushed(), expected_stream);
}

TEST_F(LogTest, LevelAboveFiveIsRefusedAndKeepsTheLevel)
{
    ASSERT_EQ(eka_setlog_level(EKA_LOG_WARNING), 0);
    EXPECT_EQ(eka_setlog_level(6), EKA_ERR_FAILED);
    EXPECT_EQ(eka_setlog_level(UINT32_MAX), EKA_ERR_FAILED);
    EXPECT_EQ(eka_getlog_level(), 2u);
    EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_WARNING));

    FdCapture err(STDERR_FILENO);
    eka_log(EKA_LOG_WARNING, "kept");
    eka_log(EKA_LOG_INFO, "dropped");
    EXPECT_EQ(err.stop(), stderr_line("[WARNING] kept"));
    EXPECT_EQ(sink->drain().size(), 1u);
}

TEST_F(LogTest, NewlineIsAddedOnlyWhenMissing)
{
    struct Case {
        const char *format;
        const char *line;
    };
    const Case cases[] = {
        {"no newline", "[INFO   ] no newline\n"},
        {"own newline\n", "[INFO   ] own newline\n"},
        {"", "[INFO   ] \n"},
        {"\n", "[INFO   ] \n"},
        {"two\n\n", "[INFO   ] two\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        StreamFile stream;
        eka_setlog_fs(stream.get());
        FdCapture err(STDERR_FILENO);
        eka_log(EKA_LOG_INFO, c.format);
        // Standard error gets the same text; LOG_PERROR adds no second newline.
        EXPECT_EQ(err.stop(), tag() + ": " + c.line);
        eka_setlog_fs(nullptr);
        EXPECT_EQ(stream.flushed(), c.line);
        EXPECT_EQ(sink->drain().size(), 1u);
    }
}

TEST_F(LogTest, NullFormatIsDropped)
{
    StreamFile stream;
    eka_setlog_fs(stream.get());
    const char *volatile none = nullptr;
    FdCapture err(STDERR_FILENO);
    eka_log(EKA_LOG_ERROR, none);
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(stream.flushed(), "");
    EXPECT_TRUE(sink->drain().empty());
}

// The caller's text stays a format: conversions take the arguments, "%%" is
// one percent sign; the stream gets them from a fresh walk of the arguments.
TEST_F(LogTest, FormatKeepsItsConversions)
{
    StreamFile stream;
    eka_setlog_fs(stream.get());
    FdCapture err(STDERR_FILENO);
    eka_log(EKA_LOG_ERROR, "%d %s %5.1f%% %c", -42, "disk", 99.5, 'z');
    const std::string copied = err.stop();

    const std::string line = "[ERROR  ] -42 disk  99.5% z";
    EXPECT_EQ(stream.flushed(), line + "\n");
    EXPECT_EQ(copied, stderr_line(line));
    const auto records = sink->drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, line);
}

// The composed format is sized exactly; the sanitizer build catches a byte
// written past it at any length, with or without the caller's newline.
TEST_F(LogTest, ComposedFormatFitsAtEveryLength)
{
    for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{15}, size_t{16},
                          size_t{17}, size_t{63}, size_t{64}, size_t{10000}}) {
        for (bool newline : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (newline ? " with newline" : ""));
            std::string format(length, 'a');
            if (newline && length > 0)
                format.back() = '\n';
            StreamFile stream;
            vlog_to(EKA_LOG_INFO, stream.get(), format.c_str());
            std::string expected = "[INFO   ] " + format;
            if (expected.back() != '\n')
                expected += '\n';
            EXPECT_EQ(stream.flushed(), expected);
        }
    }
}

TEST_F(LogTest, LongFormatWithConversionsReachesEveryDestination)
{
    const std::string text(10000, 'x');
    const std::string format = text + " %d %s";
    StreamFile stream;
    eka_setlog_fs(stream.get());
    FdCapture err(STDERR_FILENO);
    eka_log(EKA_LOG_INFO, format.c_str(), 7, "end");
    const std::string copied = err.stop();

    const std::string line = "[INFO   ] " + text + " 7 end";
    EXPECT_EQ(stream.flushed(), line + "\n");
    EXPECT_EQ(copied, stderr_line(line));
    const auto records = sink->drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, line);
}

TEST_F(LogTest, LogStreamGetsTheSameLineFlushed)
{
    StreamFile stream;
    eka_setlog_fs(stream.get());
    EXPECT_EQ(eka_getlog_fs(), stream.get());
    FdCapture err(STDERR_FILENO);
    eka_log(EKA_LOG_ERROR, "disk %s", "full");
    // Read by descriptor: the line is there only if the stream was flushed.
    EXPECT_EQ(stream.flushed(), "[ERROR  ] disk full\n");

    eka_setlog_fs(nullptr);
    EXPECT_EQ(eka_getlog_fs(), nullptr);
    eka_log(EKA_LOG_ERROR, "not in the stream");
    EXPECT_EQ(stream.flushed(), "[ERROR  ] disk full\n");
    EXPECT_EQ(err.stop(), stderr_line("[ERROR  ] disk full") + stderr_line("[ERROR  ] not in the stream"));
    EXPECT_EQ(sink->drain().size(), 2u);
}

// eka_vlog with a stream writes there only, and that stream is flushed also
// when another log stream is set.
TEST_F(LogTest, VlogWithStreamWritesOnlyThatStream)
{
    StreamFile log_stream;
    StreamFile direct;
    eka_setlog_fs(log_stream.get());
    FdCapture err(STDERR_FILENO);
    vlog_to(EKA_LOG_WARNING, direct.get(), "direct %d", 1);
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(direct.flushed(), "[WARNING] direct 1\n");
    EXPECT_EQ(log_stream.flushed(), "");
    EXPECT_TRUE(sink->drain().empty());
}

// After closing, the next message opens the system log again with the
// identity, the options and the mask of the current level (DEBUG needs the
// mask of level 5 to pass).
TEST_F(LogTest, CloseThenLogReopens)
{
    ASSERT_EQ(eka_setlog_level(EKA_LOG_NOTICE), 0);
    eka_log_close();
    EXPECT_EQ(eka_getlog_level(), 5u);
    setlogmask(LOG_UPTO(LOG_EMERG)); // whatever changed the mask meanwhile

    FdCapture err(STDERR_FILENO);
    eka_log(EKA_LOG_DEBUG, "after close");
    EXPECT_EQ(err.stop(), stderr_line("[DEBUG  ] after close"));
    const auto records = sink->drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pri, kFacility | LOG_DEBUG);
    EXPECT_EQ(records[0].tag, tag());
    EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_DEBUG));

    EXPECT_EQ(eka_log_open(), 0);
    eka_log_close();
    EXPECT_EQ(eka_log_open(), 0);
    EXPECT_EQ(eka_log_open(), 0);
    FdCapture again(STDERR_FILENO);
    eka_log(EKA_LOG_NOTICE, "opened");
    EXPECT_EQ(again.stop(), stderr_line("[NOTICE ] opened"));
    EXPECT_EQ(sink->drain().size(), 1u);
}

// Without a system logger the message still reaches standard error and,
// through LOG_CONS, the console. Run in a child whose own namespace hides
// the listening socket and puts a file over /dev/console.
TEST_F(LogTest, WithoutSystemLoggerConsoleAndStandardErrorGetTheLine)
{
    testsupport::ScratchDir scratch;
    const std::string console = scratch.path() + "/console";
    const std::string no_logger = scratch.path() + "/no-logger";
    for (const auto &file : {console, no_logger})
        std::fclose(std::fopen(file.c_str(), "w"));

    const auto outcome = testsupport::run_in_child([&](const testsupport::ChildReport &report) {
        report("namespace", testsupport::enter_private_mount_namespace());
        report("hide_logger", testsupport::bind_file(no_logger, "/dev/log"));
        report("console", testsupport::bind_file(console, "/dev/console"));
        eka_log_close();
        eka_log(EKA_LOG_ERROR, "nobody listens %d", 1);
    });
    sink->drain();
    ASSERT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.fact("namespace"), 0);
    ASSERT_EQ(outcome.fact("hide_logger"), 0);
    ASSERT_EQ(outcome.fact("console"), 0);
    EXPECT_NE(outcome.err.find(": [ERROR  ] nobody listens 1\n"), std::string::npos) << outcome.err;
    FILE *f = std::fopen(console.c_str(), "r");
    ASSERT_NE(f, nullptr);
    const std::string written = testsupport::read_fd(fileno(f));
    std::fclose(f);
    EXPECT_NE(written.find("[ERROR  ] nobody listens 1"), std::string::npos) << written;
    unlink(console.c_str());
    unlink(no_logger.c_str());
}

} // namespace
