// The channel helpers facing a hostile peer: a channel path swapped
// between its creation and its opening, and a record cut short by its
// writer. (Copies from and to what is not a plain file: file_copy_test.cc.)
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agent/wire.h"
#include "eka_agent.h"
#include "eka_platform.h"
#include "platform/channel_seam.h"
#include "support/fake_agent.h"
#include "support/files.h"
#include "support/isolation.h"
#include "support/watchdog.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::Watchdog;

// Gives each test its own directory, made by mkdtemp under /tmp and removed whole in TearDown, so
// the files a test plants never meet those of another test or run.
class Dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the six X characters in place, so the template must be a writable
        // array; dir_ is set only once the assertion shows the call succeeded.
        char tmpl[] = "/tmp/rudidu-chanfault-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// ---- a channel path swapped between its creation and its opening ----

// What the hook puts at the channel's path once the FIFO is made.
enum class Swap { none, symlink_to_file, symlink_to_fifo, regular_file, foreign_fifo };
// swap_channel is installed as a plain function pointer and cannot capture anything, so the chosen
// swap and its two targets live here; TearDown puts swap_to back to none so later tests get an
// untouched channel.
Swap swap_to = Swap::none;
std::string crafted_file, other_fifo;

// Runs as the channel-made hook, after the FIFO exists at path and before the channel code opens
// it. Each case except none leaves something other than the caller's own FIFO at that path.
void swap_channel(const char *path)
{
    switch (swap_to) {
    case Swap::none:
        return;
    case Swap::symlink_to_file:
        // The FIFO is unlinked first because symlink, like the file write below, would otherwise
        // meet an existing path.
        unlink(path);
        symlink(crafted_file.c_str(), path);
        return;
    case Swap::symlink_to_fifo:
        unlink(path);
        symlink(other_fifo.c_str(), path);
        return;
    case Swap::regular_file:
        unlink(path);
        write_file(path, "planted");
        return;
    case Swap::foreign_fifo:
        // The FIFO stays where it is and only its owner changes, so nothing but an ownership check
        // can tell it apart. chown to user 65534 needs the privilege that may_act_as tests for.
        chown(path, 65534, 65534);
        return;
    }
}

class SwappedChannel : public Dir {
protected:
    void SetUp() override
    {
        Dir::SetUp();
        crafted_file = path("crafted");
        write_file(crafted_file, "value chosen by someone else");
        other_fifo = path("other-fifo");
        ASSERT_EQ(mkfifo(other_fifo.c_str(), 0600), 0);
        // Keeps whatever hook was installed before, so TearDown can restore it rather than clear
        // it.
        previous_ = eka::seam::set_channel_made_hook(swap_channel);
    }
    void TearDown() override
    {
        eka::seam::set_channel_made_hook(previous_);
        swap_to = Swap::none;
        Dir::TearDown();
    }
    eka::seam::ChannelMadeHook previous_ = nullptr;
};

TEST_F(SwappedChannel, AnythingButOurOwnFifoIsAFailedCreation)
{
    struct Case {
        const char *what;
        Swap swap;
        bool needs_root;
    };
    const Case cases[] = {
        {"symlink to a crafted file", Swap::symlink_to_file, false},
        {"symlink to another FIFO", Swap::symlink_to_fifo, false},
        {"regular file", Swap::regular_file, false},
        {"FIFO owned by another user", Swap::foreign_fifo, true},
    };
    // Only real root can hand a FIFO to another user: not an ordinary
    // user, nor root of a user namespace that maps no one else.
    const bool other_user = testsupport::may_act_as(65534);
    // Names of cases that could not be set up are gathered here, so the test ends as skipped and
    // names them instead of passing quietly.
    std::string skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !other_user) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.what;
            continue;
        }
        swap_to = c.swap;
        // The swap's enum value gives each case its own path, e.g. regular_file is 3, giving
        // chan-3, so no case meets what an earlier one left behind.
        const std::string p = path(std::string("chan-") + std::to_string(static_cast<int>(c.swap)));
        // -5 is neither a descriptor nor -1, so the check below proves that eka_create_channel
        // wrote -1 on failure.
        int fd = -5;
        // Cleared so that a non-zero errno afterwards can only come from the call.
        errno = 0;
        EXPECT_EQ(eka_create_channel(p.c_str(), &fd, O_RDWR, 0660, 0), EKA_ERR_FAILED);
        EXPECT_EQ(fd, -1);
        EXPECT_NE(errno, 0) << "the caller prints the error's text";
        // If the expectation above failed, the descriptor is closed here so that it does not carry
        // into later cases.
        if (fd >= 0)
            close(fd);
    }
    // The crafted file must still hold its text: any open that followed the link and wrote through
    // it would have changed it.
    EXPECT_EQ(read_file(crafted_file), "value chosen by someone else");
    if (!skipped.empty())
        GTEST_SKIP() << "not run: " << skipped
                     << " (this process cannot give a file to another user, as in a user namespace)";
}

TEST_F(SwappedChannel, OwnFifoOpensBlockingUnlessAskedOtherwise)
{
    // Runs once with no extra flag and once with O_NONBLOCK; the descriptor's O_NONBLOCK bit must
    // come back equal to what the caller passed.
    for (int extra : {0, O_NONBLOCK}) {
        SCOPED_TRACE(extra);
        const std::string p = path(extra ? "nonblocking" : "blocking");
        int fd = -5;
        ASSERT_EQ(eka_create_channel(p.c_str(), &fd, O_RDWR | extra, 0660, 0), 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, extra);
        EXPECT_EQ(eka_channel_close(fd), 0);
    }
}

TEST_F(SwappedChannel, OpenOnlyTakesAFifoButNeverThroughALink)
{
    // Holds the FIFO open for writing if an open is still waiting by then.
    int held_writer = -1;
    // If an open is still blocked after 5 s, this opens the FIFO O_RDWR, which gives it a writer
    // and lets the open return; cancel below is false when that never happened.
    Watchdog writer(std::chrono::seconds(5), [&] { held_writer = open(other_fifo.c_str(), O_RDWR); });
    const std::string link = path("link");
    ASSERT_EQ(symlink(other_fifo.c_str(), link.c_str()), 0);
    int fd = -5;
    // With the last argument 1 the call only opens. Both a link to a real FIFO and a regular file
    // are refused, and fd ends as -1.
    EXPECT_EQ(eka_create_channel(link.c_str(), &fd, O_RDONLY, 0, 1), EKA_ERR_FAILED);
    EXPECT_EQ(eka_create_channel(crafted_file.c_str(), &fd, O_RDONLY, 0, 1), EKA_ERR_FAILED);
    EXPECT_EQ(fd, -1);
    // A reader without a writer is not held up by the open.
    EXPECT_EQ(eka_create_channel(other_fifo.c_str(), &fd, O_RDONLY, 0, 1), 0);
    // A plain read-only open of a FIFO waits for a writer; the watchdog not firing shows the open
    // returned without one.
    EXPECT_FALSE(writer.cancel()) << "an open waited for a writer";
    if (held_writer >= 0)
        close(held_writer);
    ASSERT_GE(fd, 0);
    close(fd);
}

// The library's own channels: a swapped path fails the subscription or
// transfer with its existing line, before anything is sent, and the link
// planted at the channel's path is removed.
TEST_F(SwappedChannel, SubscriptionAndTransfersRefuseIt)
{
    testsupport::FakeAgent agent;
    agent_handle *handle = eka_gethandle();
    ASSERT_NE(handle, nullptr);
    eka_tm_object *item = eka_tm_create("data-tm", "temp");
    ASSERT_NE(item, nullptr);
    const std::string upload = path("notes.txt");
    write_file(upload, "notes");
    // The expected lines embed strerror(ELOOP), the error open gives when it meets a symlink it
    // may not follow.
    const std::string loop = strerror(ELOOP);
    // Built the same way as the library's download channel: the file name, parent and own pid in
    // hex, then 0, under /var/eka/sock. The doubled leading slash is part of the expected text.
    char download_channel[128];
    std::snprintf(download_channel, sizeof download_channel, "//var/eka/sock/fw.bin-%x-%x-0",
                  static_cast<unsigned>(getppid()), static_cast<unsigned>(getpid()));
    const struct {
        const char *what;
        std::function<int()> call;
        std::string out;
    } cases[] = {
        {"data-item subscription", [&] { return eka_tm_subscribe(handle, item, "temp", nullptr); },
         "eka_tm_subscribe: failed with error " + loop + " \n"},
        {"upload", [&] { return eka_file_upload(handle, upload.c_str(), nullptr); },
         "eka_file_upload: failed to create client channel with error " + loop},
        {"download", [&] { return eka_file_download(handle, "fw.bin", nullptr, nullptr); },
         std::string("eka_file_download: failed to create channel ") + download_channel + " ! with error " + loop +
             " \n"},
    };
    // Set only after the handle and item exist, so that only the channels of the three calls below
    // are swapped.
    swap_to = Swap::symlink_to_file;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        const int rc = c.call();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(rc, EKA_ERR_FAILED);
        // The directory must be empty after every case, which shows the planted link was removed.
        EXPECT_TRUE(fs::is_empty("/var/eka/sock"));
    }
    swap_to = Swap::none;
    EXPECT_EQ(eka_tm_destroy(item), 0);
    EXPECT_EQ(eka_delete_handle(handle), 0);
    // Nothing but the handle's own exchange reached the agent.
    EXPECT_TRUE(agent.received_of(eka::wire::APP_TM_SUBSCRIBE_REQUEST).empty());
    EXPECT_TRUE(agent.received_of(eka::wire::APP_FILE_SUBSCRIBE_REQUEST).empty());
    EXPECT_EQ(read_file(crafted_file), "value chosen by someone else");
}

// A channel path that is already there (planted, or left by someone else)
// fails the subscription or transfer with "File exists", sends nothing,
// and stays where it is.
TEST_F(SwappedChannel, ExistingChannelPathReportsFileExists)
{
    testsupport::FakeAgent agent;
    agent_handle *handle = eka_gethandle();
    ASSERT_NE(handle, nullptr);
    eka_tm_object *item = eka_tm_create("data-tm", "temp");
    ASSERT_NE(item, nullptr);
    const std::string upload = path("notes.txt");
    write_file(upload, "notes");
    const std::string exists = strerror(EEXIST);
    // Builds the same path the library uses for name, so a FIFO can be planted there before the
    // call.
    const auto channel_of = [](const char *name) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "//var/eka/sock/%s-%x-%x-0", name, static_cast<unsigned>(getppid()),
                      static_cast<unsigned>(getpid()));
        return std::string(buf);
    };
    const struct {
        const char *what;
        std::string channel;
        std::function<int()> call;
        std::string out;
    } cases[] = {
        {"data-item subscription", channel_of("temp"),
         [&] { return eka_tm_subscribe(handle, item, "temp", nullptr); },
         "eka_tm_subscribe: failed with error " + exists + " \n"},
        {"upload", channel_of("notes.txt"), [&] { return eka_file_upload(handle, upload.c_str(), nullptr); },
         "eka_file_upload: failed to create client channel with error " + exists},
        {"download", channel_of("fw.bin"), [&] { return eka_file_download(handle, "fw.bin", nullptr, nullptr); },
         "eka_file_download: failed to create channel " + channel_of("fw.bin") + " ! with error " + exists +
             " \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Planted with this process's own FIFO, so only the path already being there makes the
        // call fail.
        ASSERT_EQ(mkfifo(c.channel.c_str(), 0600), 0);
        errno = 0;
        testing::internal::CaptureStdout();
        const int rc = c.call();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(rc, EKA_ERR_FAILED);
        // Failing must not remove a path the call did not make; the test removes it itself on the
        // next line.
        EXPECT_TRUE(fs::exists(c.channel)) << "someone else's path was removed";
        unlink(c.channel.c_str());
    }
    EXPECT_EQ(eka_tm_destroy(item), 0);
    EXPECT_EQ(eka_delete_handle(handle), 0);
    EXPECT_TRUE(agent.received_of(eka::wire::APP_TM_SUBSCRIBE_REQUEST).empty());
    EXPECT_TRUE(agent.received_of(eka::wire::APP_FILE_SUBSCRIBE_REQUEST).empty());
}

// ---- a record cut short ----

// A pipe whose writer stays open, as the client's own end of a channel does.
struct HeldPipe {
    // Both ends stay -1 if pipe fails; the write in put then fails its assertion.
    int rd = -1, wr = -1;
    HeldPipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~HeldPipe()
    {
        close(rd);
        close(wr);
    }
    // Writes n copies of c in one write. A failed ASSERT here ends only put, not the calling test.
    void put(std::size_t n, char c) const
    {
        const std::string data(n, c);
        ASSERT_EQ(write(wr, data.data(), n), static_cast<ssize_t>(n));
    }
};

// Only 100 of the 608 bytes arrive. The read must give up at its limit with EKA_CHANNEL_TIMEOUT,
// print nothing and keep no byte of the part it read.
TEST(ChannelRecord, IncompleteAtTheDeadlineIsATimeOutAndNothingOfItIsUsed)
{
    HeldPipe p;
    p.put(100, 'r');
    // Completes the record if the read outlives its limit by far.
    Watchdog watchdog(std::chrono::seconds(5), [&] { p.put(508, 'r'); });
    // The test does not fill this buffer; the loop below needs eka_channel_read to leave all 608
    // bytes zero after a time-out.
    char buf[608];
    // Seconds then microseconds: 0.3 s. The check below accepts any wait of 290 ms or more.
    const eka_timeval limit{0, 300000};
    const auto start = Clock::now();
    testing::internal::CaptureStdout();
    const int n = eka_channel_read(buf, sizeof buf, &limit, p.rd);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(watchdog.cancel()) << "the read waited for the rest of the record";
    EXPECT_EQ(n, EKA_CHANNEL_TIMEOUT);
    EXPECT_EQ(out, "");
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    for (std::size_t i = 0; i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0) << "byte " << i << " of a cut record kept";
    // The descriptor must be back in blocking mode after the call, whatever mode the call used
    // while it waited.
    EXPECT_EQ(fcntl(p.rd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor blocks again";
}

TEST(ChannelRecord, RecordStartedDuringTheWaitStillEndsAtTheLimit)
{
    HeldPipe p;
    // The first part comes late; the rest never does.
    Watchdog first_part(std::chrono::milliseconds(200), [&] { p.put(50, 'f'); });
    Watchdog rest(std::chrono::seconds(5), [&] { p.put(558, 'f'); });
    char buf[608];
    const eka_timeval limit{0, 500000};
    const auto start = Clock::now();
    const int n = eka_channel_read(buf, sizeof buf, &limit, p.rd);
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(rest.cancel());
    first_part.cancel();
    EXPECT_EQ(n, EKA_CHANNEL_TIMEOUT);
    // Ending well before the rest arrives at 5 s shows that data arriving within the limit does
    // not stretch the wait to a whole record.
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(ChannelRecord, RecordArrivingInPartsWithinTheLimitIsReadWhole)
{
    HeldPipe p;
    // 300 bytes now and 308 more after 0.1 s make 608, exactly the buffer's size, well within the
    // 10 s limit.
    p.put(300, 'a');
    Watchdog second_part(std::chrono::milliseconds(100), [&] { p.put(308, 'b'); });
    char buf[608];
    const eka_timeval limit{10, 0};
    EXPECT_EQ(eka_channel_read(buf, sizeof buf, &limit, p.rd), 608);
    // True because the second part had to be written for the read to return 608.
    EXPECT_TRUE(second_part.cancel());
    // The bytes at both ends of each part show that the two writes were joined in order, 0 to 299
    // from the first and 300 to 607 from the second.
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[299], 'a');
    EXPECT_EQ(buf[300], 'b');
    EXPECT_EQ(buf[607], 'b');
}

} // namespace
