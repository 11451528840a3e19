// Channels (named pipes) and the file helpers of the platform layer.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "eka_platform.h"

namespace {

namespace fs = std::filesystem;

// Tests the platform layer's channel calls and file helpers against real FIFOs, pipes and files.
// TempDir gives each fixture test a fresh directory made by mkdtemp, which is removed with
// everything in it afterwards; path joins names onto that directory, and write_file and read_file
// are binary helpers. Pipe owns an anonymous pipe and closes its ends on destruction. A test sets
// an end to -1 first when it has already closed that end itself. Results are checked through the
// platform's return codes, the descriptor values left behind and the one line a read prints.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rudidu-channel-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory's path; a
        // null result stops the test before dir_ is set.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    static void write_file(const std::string &p, const std::string &content)
    {
        // The temporary stream is flushed and closed at the end of the statement, so the content
        // is on disk when write_file returns.
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string read_file(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
};

// A pipe whose ends close themselves.
struct Pipe {
    // -1 marks an end that is not open; if pipe fails, both ends stay -1.
    int rd = -1, wr = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~Pipe()
    {
        close_writer();
        if (rd >= 0)
            close(rd);
    }
    void close_writer()
    {
        if (wr >= 0)
            close(wr);
        // Reset to -1 so the destructor does not close the same descriptor number again.
        wr = -1;
    }
    void put(size_t n, char c = 'x')
    {
        std::string data(n, c);
        // An ASSERT in a void helper ends only this helper on a short or failed write, not the
        // calling test.
        ASSERT_EQ(write(wr, data.data(), n), static_cast<ssize_t>(n));
    }
};

// ---- eka_create_channel ----

using CreateChannel = TempDir;

TEST_F(CreateChannel, MakesFifoWithMode0660AndOpensIt)
{
    // The umask is cleared so the 0660 passed in reaches the FIFO unmasked, and it is restored
    // right after the call.
    mode_t old = umask(0);
    std::string p = path("chan");
    // -5 is a value no call gives back, so an untouched descriptor can be told apart from one set
    // to -1.
    int fd = -5;
    EXPECT_EQ(eka_create_channel(p.c_str(), &fd, O_RDWR, 0660, 0), 0);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Only the permission bits are compared; the file type is checked by S_ISFIFO above.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(eka_channel_close(fd), 0);
    EXPECT_EQ(eka_unlink_channel(p.c_str()), 0);
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(CreateChannel, RefusesExistingPathUnlessOpenOnly)
{
    std::string p = path("exists");
    // The FIFO is made outside the call under test, so the path already exists when
    // eka_create_channel runs.
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    int fd = -5;
    EXPECT_EQ(eka_create_channel(p.c_str(), &fd, O_RDWR, 0660, 0), EKA_ERR_EXISTS);
    EXPECT_EQ(fd, -5) << "descriptor must stay untouched";
    // With the last argument 1, the existing path is opened rather than created, and fd is filled
    // in.
    EXPECT_EQ(eka_create_channel(p.c_str(), &fd, O_RDONLY, 0, 1), 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(CreateChannel, FailuresGiveTheirCodes)
{
    int fd = -5;
    // A null path gives the plain -1, not EKA_ERR_FAILED like the other failures below.
    EXPECT_EQ(eka_create_channel(nullptr, &fd, O_RDWR, 0660, 0), -1);
    // No directory to make the FIFO in.
    std::string missing = path("no/such/chan");
    EXPECT_EQ(eka_create_channel(missing.c_str(), &fd, O_RDWR, 0660, 0), EKA_ERR_FAILED);
    EXPECT_EQ(fd, -5);
    // The FIFO is made, but a non-blocking writer with no reader cannot open it:
    // the descriptor is stored as -1 and the FIFO stays.
    std::string p = path("no-reader");
    EXPECT_EQ(eka_create_channel(p.c_str(), &fd, O_WRONLY | O_NONBLOCK, 0, 0), EKA_ERR_FAILED);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(fs::exists(p));
    // open-only on a missing path.
    EXPECT_EQ(eka_create_channel(path("absent").c_str(), &fd, O_RDONLY, 0, 1), EKA_ERR_FAILED);
}

// ---- eka_channel_read / eka_read ----

TEST(ChannelRead, ZeroTimeOutWithNothingWrittenGives110AndKeepsCallerTimeOut)
{
    Pipe p;
    char buf[608];
    eka_timeval tv{0, 0};
    // With a zero time-out, the call returns at once when nothing is waiting.
    EXPECT_EQ(eka_channel_read(buf, sizeof buf, &tv, p.rd), EKA_CHANNEL_TIMEOUT);
    eka_timeval shortwait{0, 20000};
    EXPECT_EQ(eka_channel_read(buf, sizeof buf, &shortwait, p.rd), EKA_CHANNEL_TIMEOUT);
    // After the 20000 us wait, the caller's struct still holds 0 and 20000, so the same value can
    // be passed again.
    EXPECT_EQ(shortwait.sec, 0);
    EXPECT_EQ(shortwait.usec, 20000);
}

TEST(ChannelRead, DataWaitingIsReadWhole)
{
    Pipe p;
    p.put(608, 'a');
    char buf[608];
    eka_timeval tv{0, 0};
    // All 608 bytes were written before the call, so one read fills the whole buffer.
    EXPECT_EQ(eka_channel_read(buf, sizeof buf, &tv, p.rd), 608);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[607], 'a');
}

TEST(ChannelRead, ShortWriterThenCloseGivesCountAndEndOfFileLine)
{
    struct Case {
        size_t written;
    };
    // The 0 case is a writer that closes without writing; it still prints the end-of-file line and
    // returns 0.
    for (Case c : {Case{100}, Case{110}, Case{0}}) {
        SCOPED_TRACE(c.written);
        Pipe p;
        if (c.written)
            p.put(c.written, 'b');
        p.close_writer();
        char buf[608];
        // Filling with 0x55 first makes the zero-fill of the bytes past the count visible.
        std::memset(buf, 0x55, sizeof buf);
        testing::internal::CaptureStdout();
        // A null time-out is accepted here; the closed writer is what ends the read.
        int n = eka_channel_read(buf, sizeof buf, nullptr, p.rd);
        std::string out = testing::internal::GetCapturedStdout();
        // 110 bytes read look the same as a time-out: the caller cannot tell.
        EXPECT_EQ(n, static_cast<int>(c.written));
        EXPECT_EQ(out, "end of file \n");
        for (size_t i = c.written; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0) << "unread rest must be zero-filled at " << i;
    }
}

TEST(ChannelRead, BadDescriptorFails)
{
    char buf[8];
    eka_timeval tv{0, 0};
    // dup followed by close yields a descriptor number known not to be open.
    int closed = dup(0);
    ASSERT_GE(closed, 0);
    close(closed);
    EXPECT_EQ(eka_channel_read(buf, sizeof buf, &tv, closed), -1);
    EXPECT_EQ(eka_channel_read(buf, sizeof buf, &tv, -1), -1);
    EXPECT_EQ(eka_channel_read(buf, sizeof buf, &tv, 4096), -1); // outside the select set
}

TEST(Read, LengthZeroReadsNothing)
{
    Pipe p;
    p.put(4, 'c');
    char buf[4] = {1, 2, 3, 4};
    // A zero length leaves buf as it was and takes nothing from the pipe, so the next read still
    // gets all 4 bytes.
    EXPECT_EQ(eka_read(p.rd, buf, 0), 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(eka_read(p.rd, buf, 4), 4);
    EXPECT_EQ(buf[3], 'c');
}

TEST(Read, FailedReadGivesMinusOne)
{
    char buf[4];
    EXPECT_EQ(eka_read(-1, buf, sizeof buf), -1);
}

// ---- eka_channel_write / eka_channel_close / eka_unlink_channel ----

TEST(ChannelWrite, WritesEverythingAndReportsFailures)
{
    // Ignoring SIGPIPE makes the write to a pipe with no reader fail with an error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    Pipe p;
    std::string data(3000, 'w');
    // 3000 bytes fit in the pipe's buffer, so the write completes before anything is read.
    EXPECT_EQ(eka_channel_write(p.wr, data.data(), static_cast<int32_t>(data.size())), 0);
    char buf[3000];
    EXPECT_EQ(eka_read(p.rd, buf, sizeof buf), 3000);
    // A zero length succeeds with nothing written, while a negative length is refused with -1.
    EXPECT_EQ(eka_channel_write(p.wr, data.data(), 0), 0);
    EXPECT_EQ(eka_channel_write(p.wr, data.data(), -1), -1);
    EXPECT_EQ(eka_channel_write(-1, data.data(), 10), -1);
    // Set to -1 so the Pipe destructor does not close this end a second time.
    close(p.rd);
    p.rd = -1;
    EXPECT_EQ(eka_channel_write(p.wr, data.data(), 10), -1); // EPIPE
}

TEST(ChannelClose, ClosesOnceAndFailsOnBadDescriptor)
{
    Pipe p;
    // The descriptor is taken out of p so only the calls under test close it; the second close of
    // the same number fails.
    int fd = p.rd;
    p.rd = -1;
    EXPECT_EQ(eka_channel_close(fd), 0);
    EXPECT_EQ(eka_channel_close(fd), -1);
    EXPECT_EQ(eka_channel_close(-1), -1);
}

using UnlinkChannel = TempDir;

TEST_F(UnlinkChannel, GivesTheSystemResult)
{
    std::string p = path("f");
    write_file(p, "");
    // The call also removes a regular file; a second unlink of the removed path gives -1.
    EXPECT_EQ(eka_unlink_channel(p.c_str()), 0);
    EXPECT_EQ(eka_unlink_channel(p.c_str()), -1);
}

// ---- eka_encode_abs_file_path ----

TEST(EncodeAbsFilePath, JoinsWithOneSeparatorAndCutsEachPart)
{
    struct Case {
        std::string dir, name;
        uint64_t dir_size, name_size;
        std::string expected;
    };
    // dst is sized dir_size + name_size. Traced from the rows, the directory keeps at most
    // dir_size - 1 characters (300 'd' become 255) and the name at most name_size - 2 (200 'n'
    // become 126). In every row a '/' is put between the two parts, even after a trailing '/' or
    // between two empty parts.
    const Case cases[] = {
        {"/tmp", "a.txt", 256, 128, "/tmp/a.txt"},
        {"/tmp/", "a.txt", 256, 128, "/tmp//a.txt"},
        {std::string(300, 'd'), "n", 256, 128, std::string(255, 'd') + "/n"},
        {"/d", std::string(200, 'n'), 256, 128, "/d/" + std::string(126, 'n')},
        {"", "", 256, 128, "/"},
        {"/d", "name", 1, 1, "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // With the 0x7f fill, the result reads back as expected only if the call writes its own
        // terminator.
        std::string dst(c.dir_size + c.name_size, '\x7f');
        char *r = eka_encode_abs_file_path(dst.data(), c.dir.c_str(), c.dir_size, c.name.c_str(),
                                           c.name_size);
        ASSERT_EQ(r, dst.data());
        EXPECT_EQ(std::string(r), c.expected);
        // Checked only when both sizes are at least 2: for example, /tmp/a.txt takes 11 bytes with
        // its terminator, against 256 + 128 - 1 = 383.
        if (c.dir_size >= 2 && c.name_size >= 2) {
            EXPECT_LE(c.expected.size() + 1, c.dir_size + c.name_size - 1)
                << "must fit the documented destination size";
        }
    }
}

// ---- eka_stat ----

using Stat = TempDir;

TEST_F(Stat, ChecksExistenceOwnerBitsAndDirectory)
{
    std::string file = path("file"), wonly = path("wonly"), ronly = path("ronly"),
                sub = path("sub"), missing = path("missing");
    write_file(file, "");
    write_file(wonly, "");
    write_file(ronly, "");
    // Permissions are changed only after write_file, which needs the files open for writing.
    ASSERT_EQ(chmod(wonly.c_str(), 0200), 0);
    ASSERT_EQ(chmod(ronly.c_str(), 0400), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    struct Case {
        const std::string &p;
        int32_t mode;
        int expected;
    };
    // Expected per the rows: 12 and 8 pass only for the directory. 2 and 3 pass for the read-only
    // file but not the write-only one, and 4 the other way round. 1 and 0 pass for anything that
    // exists, and every mode fails on a missing path.
    const Case cases[] = {
        {sub, 12, 0},     {file, 12, -1},    {wonly, 2, -1},   {ronly, 2, 0},
        {ronly, 4, -1},   {wonly, 4, 0},     {file, 1, 0},     {sub, 1, 0},
        {file, 0, 0},     {file, 8, -1},     {sub, 8, 0},      {ronly, 3, 0},
        {wonly, 3, -1},   {missing, 0, -1},  {missing, 1, -1}, {missing, 2, -1},
        {missing, 12, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.p + " mode " + std::to_string(c.mode));
        EXPECT_EQ(eka_stat(c.p.c_str(), c.mode), c.expected);
    }
    // A null path fails with -1.
    EXPECT_EQ(eka_stat(nullptr, 1), -1);
}

TEST_F(Stat, FollowsSymbolicLinks)
{
    std::string sub = path("sub"), link = path("link");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);
    // Mode 12 passes only for a directory, so success on the link shows that the directory it
    // points to was checked.
    EXPECT_EQ(eka_stat(link.c_str(), 12), 0);
}

} // namespace
