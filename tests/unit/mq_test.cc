// Message queue wrappers and the client queue and channel names.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "eka_platform.h"
#include "platform/deadline.h"
#include "support/stdout_watch.h"

namespace {

using testsupport::StdoutWatch;
using Clock = std::chrono::steady_clock;

constexpr const char *kQueue = "/mq_test_queue";
// The fixture's message and receive buffers are exactly this size, so a receive into buf_ always
// fits one whole message.
constexpr int64_t kMsgSize = 2096;

// A fresh read-write queue of 2096-byte messages, removed at the end.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removing any queue left by an earlier run keeps the O_EXCL create below from failing
        // with EEXIST.
        mq_unlink(kQueue);
        // The fields are the name, a limit of two messages (the timed test fills the queue with
        // two sends), the message size, the open flags and the mode; O_EXCL is what makes a second
        // create of the same name fail.
        const eka_mq_attr attr{kQueue, 2, kMsgSize, O_RDWR | O_CREAT | O_EXCL, 0600};
        ASSERT_EQ(eka_mq_create(&mqd_, &attr), 0);
        ASSERT_GE(mqd_, 0);
    }
    void TearDown() override
    {
        // A failed create leaves mqd_ at -1, so only a queue that was really opened is closed.
        if (mqd_ != -1) {
            EXPECT_EQ(eka_mq_close(mqd_), 0);
        }
        // The name must still exist here, because SetUp created it; a failed unlink means the
        // queue was removed or never made.
        EXPECT_EQ(eka_mq_unlink(kQueue), 0);
    }

    int mqd_ = -1;
    char msg_[kMsgSize] = {};
    char buf_[kMsgSize] = {};
};

// Formats the value in lowercase hex with no "0x", as the queue and channel names carry it: 42
// gives "2a".
std::string hex(long value) { return (std::ostringstream() << std::hex << value).str(); }

TEST_F(QueueTest, CreateOfAnExistingQueueIsSilentAndStoresNoDescriptor)
{
    const eka_mq_attr again{kQueue, 2, kMsgSize, O_RDWR | O_CREAT | O_EXCL, 0600};
    // Preset to 42 so the test can see create overwrite the descriptor with -1 even on failure.
    int second = 42;
    StdoutWatch out;
    EXPECT_EQ(eka_mq_create(&second, &again), EKA_ERR_EXISTS);
    EXPECT_EQ(second, -1);
    // EEXIST is reported only through the return value; unlike other failures it prints nothing.
    EXPECT_EQ(out.stop(), "");
}

TEST(Queue, FailuresPrintTheSystemReason)
{
    // Without O_CREAT, opening a queue that does not exist fails with ENOENT.
    const eka_mq_attr missing{"/mq_test_missing", 10, kMsgSize, O_RDWR, 0};
    int mqd = 42;
    char buf[kMsgSize] = {};
    StdoutWatch out;
    EXPECT_EQ(eka_mq_create(&mqd, &missing), EKA_ERR_FAILED);
    EXPECT_EQ(mqd, -1);
    // The test never opens descriptor 9999, so the close, send and receive on it fail with EBADF.
    EXPECT_EQ(eka_mq_close(9999), EKA_ERR_FAILED);
    EXPECT_EQ(eka_mq_unlink("/mq_test_missing"), EKA_ERR_FAILED);
    EXPECT_EQ(eka_msg_send(9999, buf, sizeof buf, 0, nullptr), EKA_ERR_FAILED);
    EXPECT_EQ(eka_msg_receive(9999, buf, sizeof buf, nullptr, nullptr), EKA_ERR_FAILED);
    // Each failure prints one "Error:" line on standard output with the system's errno text and a
    // trailing space before the newline.
    EXPECT_EQ(out.stop(), "Error: failed to create message queue. No such file or directory \n"
                          "Error: failed to close message queue. Bad file descriptor \n"
                          "Error: failed to unlink message queue. No such file or directory \n"
                          "Error: failed to send message to Q 9999 . errno Bad file descriptor \n"
                          "Error: failed to receive message. Bad file descriptor \n");
}

TEST(Queue, NoQueueAndNoNameFailSilently)
{
    StdoutWatch out;
    // A descriptor of -1 and a null name are refused before any system call, so, unlike 9999, they
    // print nothing.
    EXPECT_EQ(eka_mq_close(-1), EKA_ERR_FAILED);
    EXPECT_EQ(eka_mq_unlink(nullptr), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "");
}

TEST_F(QueueTest, ZeroTimeoutOnEmptyQueueTimesOutAtOnceAndTakesAWaitingMessage)
{
    // A zero time-out sets the deadline to the current moment: an empty queue times out at once,
    // while a send into a queue with room still succeeds.
    const eka_timeval now{0, 0};
    StdoutWatch out;
    EXPECT_EQ(eka_msg_receive(mqd_, buf_, sizeof buf_, nullptr, &now), EKA_ERR_TIMEOUT);

    std::memcpy(msg_, "hello", 6);
    // Marking the last byte checks that all 2096 bytes travel, not just the string at the front.
    msg_[kMsgSize - 1] = 'z';
    ASSERT_EQ(eka_msg_send(mqd_, msg_, sizeof msg_, 3, &now), 0);
    uint32_t prio = 0;
    EXPECT_EQ(eka_msg_receive(mqd_, buf_, sizeof buf_, &prio, &now), 0);
    EXPECT_EQ(std::memcmp(buf_, msg_, sizeof buf_), 0);
    EXPECT_EQ(prio, 3u);
    EXPECT_EQ(out.stop(), "");
}

// The deadline arithmetic alone: whole seconds of the microseconds are
// carried so that the nanoseconds stay below a second, and no sum wraps.
TEST(QueueDeadline, CarriesMicrosecondsAndStaysInRange)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // time_t may be 32-bit (32-bit ARM built without -D_TIME_BITS=64).
    constexpr time_t kTimeMax = std::numeric_limits<time_t>::max();
    // With a 32-bit time_t, the sums that pass its largest value give kLatest instead of the exact
    // time.
    constexpr bool kTime64 = sizeof(time_t) == 8;
    constexpr timespec kLatest{kTimeMax, 999'999'999};
    struct Case {
        const char *what;
        timespec now;
        eka_timeval timeout;
        timespec deadline;
    };
    // Results beyond time_t are pinned to kLatest and results below zero to {0, 0}. For example,
    // {100, 900'000'000} plus {1, 2'200'000} adds 1 + 2 seconds and 200'000'000 ns, giving 103 s
    // and 1'100'000'000 ns, which carries to {104, 100'000'000}. "past 2038" is 2'147'486'600 s,
    // above the 32-bit limit of 2'147'483'647.
    const Case cases[] = {
        {"no carry", {100, 500}, {2, 300}, {102, 300'500}},
        {"zero", {100, 999'999'999}, {0, 0}, {100, 999'999'999}},
        {"microseconds pass a second", {100, 500'000'000}, {0, 999'999}, {101, 499'999'000}},
        {"just below the carry", {100, 0}, {0, 999'999}, {100, 999'999'000}},
        {"exactly a second", {100, 0}, {0, 1'000'000}, {101, 0}},
        {"whole seconds in the microseconds", {100, 900'000'000}, {1, 2'200'000}, {104, 100'000'000}},
        {"negative microseconds", {100, 100'000'000}, {1, -500'000}, {100, 600'000'000}},
        {"seconds overflow", {100, 0}, {kMax, 0}, kLatest},
        {"microseconds overflow", {kTimeMax, 900'000'000}, {0, 999'999}, kLatest},
        {"past 2038", {2'147'483'000, 0}, {3600, 0},
         kTime64 ? timespec{static_cast<time_t>(2'147'486'600), 0} : kLatest},
        {"largest seconds less the microseconds", {100, 0}, {kMax, -200'000'000},
         kTime64 ? timespec{static_cast<time_t>(kMax - 100), 0} : kLatest},
        {"negative seconds and a late clock", {kTimeMax, 0}, {kMin, 1'000'000}, {0, 0}},
        {"seconds underflow", {100, 0}, {kMin, 0}, {0, 0}},
        {"before the epoch", {100, 5}, {-200, 0}, {0, 0}},
        {"negative microseconds underflow", {0, 0}, {kMin, -999'999}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const timespec d = eka::deadline_after(c.now, c.timeout);
        EXPECT_EQ(d.tv_sec, c.deadline.tv_sec);
        EXPECT_EQ(d.tv_nsec, c.deadline.tv_nsec);
    }
}

// The monotonic deadline of the sliced waits: exact in range, and pinned to
// the nearest limit beyond it, so that a far time-out never wraps into the
// past and a hugely negative one never waits for ever.
TEST(QueueDeadline, MonotonicDeadlineSaturates)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char *what;
        int64_t now;
        eka_timeval timeout;
        int64_t deadline;
    };
    // Now and the deadline are nanoseconds: in range, 1'000 plus 2 s and 300 µs gives
    // 2'000'000'000 + 300'000 + 1'000 = 2'000'301'000.
    const Case cases[] = {
        {"in range", 1'000, {2, 300}, 2'000'301'000},
        {"negative microseconds", 1'000'000'000, {1, -500'000}, 1'500'000'000},
        {"seconds beyond the range", 5, {kMax / 1'000'000'000 + 1, 0}, kMax},
        {"largest seconds", 5, {kMax, kMax}, kMax},
        {"sum beyond the range", kMax - 10, {0, 1}, kMax},
        {"seconds below the range", 0, {kMin, 0}, kMin},
        {"smallest of both", 0, {kMin, kMin}, kMin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(eka::monotonic_deadline(c.now, c.timeout), c.deadline);
    }
}

// The timed calls wait the time-out and then report it; a time-out in the
// past is one that has run out, not a bad argument.
TEST_F(QueueTest, TimedCallsWaitTheTimeOut)
{
    const eka_timeval short_wait{0, 150'000};
    // Minus ten thousand million seconds from now is long past, so the call must report a time-out
    // rather than an invalid argument.
    const eka_timeval past{-10'000'000'000, 0}; // a deadline before the clock's epoch
    StdoutWatch out;
    auto start = Clock::now();
    EXPECT_EQ(eka_msg_receive(mqd_, buf_, sizeof buf_, nullptr, &short_wait), EKA_ERR_TIMEOUT);
    // This checks that the wait is not cut short; it sets no upper bound.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(eka_msg_receive(mqd_, buf_, sizeof buf_, nullptr, &past), EKA_ERR_TIMEOUT);

    // The same for a send into a full queue (it holds two messages).
    ASSERT_EQ(eka_msg_send(mqd_, msg_, sizeof msg_, 0, nullptr), 0);
    // The second message fills the queue, so the next send would have to block.
    ASSERT_EQ(eka_msg_send(mqd_, msg_, sizeof msg_, 0, nullptr), 0);
    start = Clock::now();
    EXPECT_EQ(eka_msg_send(mqd_, msg_, sizeof msg_, 0, &short_wait), EKA_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(eka_msg_send(mqd_, msg_, sizeof msg_, 0, &past), EKA_ERR_TIMEOUT);
    EXPECT_EQ(out.stop(), "");
}

TEST_F(QueueTest, ReceiveIntoShortBufferFails)
{
    ASSERT_EQ(eka_msg_send(mqd_, msg_, sizeof msg_, 0, nullptr), 0);
    StdoutWatch out;
    // 100 bytes is less than the queue's message size, so the receive fails with EMSGSIZE even
    // though it is given a buffer.
    EXPECT_EQ(eka_msg_receive(mqd_, buf_, 100, nullptr, nullptr), EKA_ERR_FAILED);
    EXPECT_EQ(out.stop(), "Error: failed to receive message. Message too long \n");
}

// A message shorter than the buffer leaves zeros behind it, never the bytes
// of the message received before.
TEST_F(QueueTest, ShortMessageLeavesNoEarlierBytesBehindIt)
{
    std::memset(buf_, 'x', sizeof buf_);
    // The raw mq_send writes just two bytes, far fewer than the message size.
    ASSERT_EQ(mq_send(mqd_, "ab", 2, 0), 0);
    EXPECT_EQ(eka_msg_receive(mqd_, buf_, sizeof buf_, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf_, 2), "ab");
    // All 2094 bytes after the message must be zero, not the 'x' fill placed there first.
    EXPECT_EQ(std::count(buf_ + 2, buf_ + sizeof buf_, '\0'), kMsgSize - 2);
}

// The whole name as the pattern gives it, before any cut.
std::string full_q_name(const char *prefix, int32_t number)
{
    // The number is cast to uint32_t first, so -1 appears as "ffffffff".
    return std::string("/") + prefix + "_" + hex(getppid()) + "_" + hex(getpid()) + "_" +
           hex(static_cast<uint32_t>(number));
}

TEST(QueueName, FormsPrefixParentProcessAndNumberInHex)
{
    const struct {
        uint32_t slot;
        int32_t number;
        const char *prefix;
    } cases[] = {{0, 0, "voza_s"}, {1, 7, "voza_a"}, {2, 0x2a, "voza_d"}, {3, -1, "voza_f"}};
    for (const auto &c : cases) {
        char buf[64];
        ASSERT_EQ(eka_get_q_name(buf, sizeof buf, c.slot, c.number), buf);
        EXPECT_EQ(std::string(buf), full_q_name(c.prefix, c.number)) << c.slot;
    }
    char buf[64];
    eka_get_q_name(buf, sizeof buf, 3, -1);
    EXPECT_TRUE(std::string(buf).ends_with("_ffffffff"));
}

TEST(QueueName, IsCutToTwoLessThanTheBuffer)
{
    const std::string full = full_q_name("voza_a", -1);
    // A buffer of len bytes keeps the first len - 2 characters: 8 gives "/voza_", and 2 gives an
    // empty name.
    for (size_t len : {31u, 16u, 8u, 2u}) {
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(eka_get_q_name(buf, len, 1, -1), buf);
        EXPECT_EQ(std::string(buf), full.substr(0, len - 2)) << len;
    }
    char buf[31];
    eka_get_q_name(buf, sizeof buf, 1, -1);
    // A 31-byte buffer therefore holds at most 29 characters of the name.
    EXPECT_LE(std::strlen(buf), 29u);
}

TEST(QueueName, SlotAboveThreeIsRefused)
{
    char buf[31];
    StdoutWatch out;
    // Slot 4 returns null and prints a fixed message without errno text.
    EXPECT_EQ(eka_get_q_name(buf, sizeof buf, 4, 0), nullptr);
    EXPECT_EQ(out.stop(), "Error: invalid msg queue prefix\n");
}

TEST(ChannelName, KeepsTheDoubledSlashAndZeroFillsTheBuffer)
{
    char buf[128];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(eka_get_channel_name(buf, sizeof buf, "/var/eka/sock", 0, "fw.bin"), buf);
    // The path already starts with '/' and another slash goes before it. The channel name uses '-'
    // between its parts, where queue names use '_'.
    const std::string expected =
        "//var/eka/sock/fw.bin-" + hex(getppid()) + "-" + hex(getpid()) + "-0";
    EXPECT_EQ(std::string(buf), expected);
    // Every byte after the terminator is zeroed, not just the terminator itself.
    for (size_t i = expected.size(); i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], '\0') << i;

    eka_get_channel_name(buf, sizeof buf, "/var/eka/sock", -1, "fw.bin");
    EXPECT_TRUE(std::string(buf).ends_with("-ffffffff"));

    // Cut to two less than the buffer, like the queue names.
    eka_get_channel_name(buf, 10, "/var/eka/sock", 0, "fw.bin");
    // A 10-byte buffer keeps 8 characters: "//var/ek".
    EXPECT_EQ(std::string(buf), expected.substr(0, 8));
}

TEST(ChannelName, TinyBufferHoldsAnEmptyNameAndMissingInputsGiveNull)
{
    char one = 'x';
    StdoutWatch out;
    // A one-byte buffer gets only the terminator, and the call still returns the buffer.
    EXPECT_EQ(eka_get_channel_name(&one, 1, "/var/eka/sock", 0, "fw.bin"), &one);
    EXPECT_EQ(one, '\0');
    char buf[128];
    EXPECT_EQ(eka_get_channel_name(buf, sizeof buf, "/var/eka/sock", 0, nullptr), nullptr);
    // A null name and a zero length both give null, and neither prints anything.
    EXPECT_EQ(eka_get_channel_name(buf, 0, "/var/eka/sock", 0, "fw.bin"), nullptr);
    EXPECT_EQ(out.stop(), "");
}

} // namespace
