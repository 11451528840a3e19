// The copy of a download (eka_file_copy): what it copies, what it refuses,
// what it leaves behind when it fails or is stopped half-way, and what a
// replaced file keeps of its mode, owner and group. The copy is written
// without a name where the file system allows it and to a named temporary
// file otherwise; the seams force each way.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "eka_platform.h"
#include "platform/file_copy.h"
#include "support/files.h"
#include "support/isolation.h"
#include "support/watchdog.h"
#include "tool/rudidu.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

namespace fs = std::filesystem;
using eka::seam::CopyStep;
using testsupport::Watchdog;

// Only names directly in dir are listed, not those below it; comparing the sets before and after
// shows that no temporary file was left or removed.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

class Dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X with a unique suffix, so each test gets its own empty
        // directory.
        char tmpl[] = "/tmp/rudidu-copy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// Keeps any file this process writes below `bytes` while it lives, so that
// a copy without bounds fails instead of filling the disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the
        // process. Only the soft limit is lowered; the destructor restores both the limit and the
        // handler.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

// ---- what is copied ----

using FileCopy = Dir;

TEST_F(FileCopy, SameStringDoesNothing)
{
    std::string p = path("absent");
    // Identical strings return 0 even for a path that does not exist, and nothing is created.
    EXPECT_EQ(eka_file_copy(p.c_str(), p.c_str()), 0);
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(FileCopy, MissingSourceCreatesNoDestination)
{
    std::string dst = path("dst");
    EXPECT_EQ(eka_file_copy(dst.c_str(), path("absent").c_str()), -1);
    EXPECT_FALSE(fs::exists(dst));
}

TEST_F(FileCopy, CopiesContentAcrossBlocksAndTruncates)
{
    std::string big;
    // 512 * 3 + 17 is 1553 bytes: three full 512-byte blocks and a partial one, each byte the low
    // byte of i * 7.
    for (int i = 0; i < 512 * 3 + 17; ++i)
        big.push_back(static_cast<char>(i * 7));
    struct Case {
        const char *what;
        std::string content;
        std::string old_dst; // empty: no destination yet
    };
    const Case cases[] = {
        {"empty file", "", ""},
        {"exactly one block", std::string(512, 'q'), ""},
        {"several blocks", big, ""},
        {"shorter than the old destination", "new", std::string(2000, 'o')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string src = path("src"), dst = path("dst");
        write_file(src, c.content);
        fs::remove(dst);
        if (!c.old_dst.empty())
            write_file(dst, c.old_dst);
        // umask 0 shows the mode the copy asks for, 0660, without reduction.
        mode_t old = umask(0);
        EXPECT_EQ(eka_file_copy(dst.c_str(), src.c_str()), 0);
        umask(old);
        // The last case writes "new" over 2000 old bytes, so the old tail must be cut off.
        EXPECT_EQ(read_file(dst), c.content);
        if (c.old_dst.empty()) {
            struct stat st{};
            ASSERT_EQ(stat(dst.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0660u);
        }
    }
}

TEST_F(FileCopy, AnotherNameForTheSourceKeepsTheFile)
{
    std::string src = path("a.txt");
    write_file(src, "keep me");
    // The doubled slash names the same file under another string, which a string comparison
    // misses; the source must keep its content.
    std::string alias = dir_ + "//a.txt";
    EXPECT_EQ(eka_file_copy(alias.c_str(), src.c_str()), 0);
    EXPECT_EQ(read_file(src), "keep me");
}

TEST_F(FileCopy, MissingDestinationDirectoryFails)
{
    std::string src = path("src");
    write_file(src, "data");
    EXPECT_EQ(eka_file_copy(path("no/dir/dst").c_str(), src.c_str()), -1);
    // A failed copy creates none of the missing directories.
    EXPECT_FALSE(fs::exists(path("no")));
}

// ---- copies from and to what is not a plain file ----

using CopyFault = Dir;

TEST_F(CopyFault, OnlyARegularFileIsCopiedAndAFailureLeavesTheDestinationAsItWas)
{
    const std::string regular = path("regular"), fifo = path("fifo"), link = path("link"),
                      sub = path("sub");
    write_file(regular, "good content");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string dst = path("dst");
    struct Case {
        const char *what;
        std::string source;
        int error;
    };
    const Case cases[] = {
        {"endless device", "/dev/zero", EINVAL},
        {"FIFO without a writer", fifo, EINVAL},
        {"symbolic link", link, ELOOP},
        {"directory", sub, EISDIR},
    };
    for (bool existing : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", destination exists" : ""));
            if (existing)
                write_file(dst, "old content");
            const auto before = names_in(dir_);
            // The 1 MiB limit bounds a copy of /dev/zero that does not stop.
            FileSizeLimit limit(1 << 20);
            // Gives an old, blocking open of the FIFO its writer.
            Watchdog release(std::chrono::seconds(5), [&] {
                const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0)
                    close(w);
            });
            testing::internal::CaptureStdout();
            // errno is cleared so that the value saved right after the call is the copy's own.
            errno = 0;
            EXPECT_EQ(eka_file_copy(dst.c_str(), c.source.c_str()), -1);
            const int error = errno;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            // A true result of cancel() is read as the watchdog having had to open that writer
            // after its 5 seconds.
            EXPECT_FALSE(release.cancel()) << "the copy waited for a writer";
            // The endless device and the FIFO give EINVAL, the link gives ELOOP because it is not
            // followed, and the directory gives EISDIR.
            EXPECT_EQ(error, c.error) << strerror(error);
            EXPECT_EQ(names_in(dir_), before) << "nothing added, nothing removed";
            if (existing) {
                EXPECT_TRUE(read_file(dst) == "old content");
            }
            // Removing dst returns the next case to having no destination, unless the outer loop
            // writes one.
            fs::remove(dst);
        }
    }
    // The link's target is untouched by any of the refused copies.
    EXPECT_EQ(read_file(regular), "good content");
}

TEST_F(CopyFault, ReadFailurePrintsItsLineAndLeavesNothing)
{
    // A regular file that cannot be read from its start.
    const std::string dst = path("dst");
    testing::internal::CaptureStdout();
    // /proc/self/mem fails at its first read, so the copy must print its line and leave the
    // directory empty.
    EXPECT_EQ(eka_file_copy(dst.c_str(), "/proc/self/mem"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed  to read why\n");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CopyFault, DestinationIsReplacedWholeNeverWrittenThrough)
{
    const std::string src = path("src"), target = path("target"), dst = path("dst");
    write_file(src, "new content");
    write_file(target, "someone else's file");
    // A link at the destination is replaced, its target left alone.
    ASSERT_EQ(symlink(target.c_str(), dst.c_str()), 0);
    EXPECT_EQ(eka_file_copy(dst.c_str(), src.c_str()), 0);
    EXPECT_FALSE(fs::is_symlink(dst));
    EXPECT_EQ(read_file(dst), "new content");
    EXPECT_EQ(read_file(target), "someone else's file");

    // A FIFO or a directory at the destination is refused and stays.
    const std::string fifo = path("fifo"), sub = path("sub");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const auto before = names_in(dir_);
    int held_reader = -1;
    // Opening a FIFO for writing waits for a reader; the watchdog provides one after 5 seconds and
    // keeps its descriptor so it can be closed here.
    Watchdog reader(std::chrono::seconds(5), [&] { held_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); });
    EXPECT_EQ(eka_file_copy(fifo.c_str(), src.c_str()), -1);
    // errno is saved at once, before close or the next copy can change it.
    const int fifo_error = errno;
    EXPECT_FALSE(reader.cancel()) << "the copy waited for a reader";
    if (held_reader >= 0)
        close(held_reader);
    EXPECT_EQ(eka_file_copy(sub.c_str(), src.c_str()), -1);
    const int dir_error = errno;
    EXPECT_EQ(fifo_error, EINVAL);
    EXPECT_EQ(dir_error, EISDIR);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_empty(sub));
    // Both refused destinations stay as they were, and no name is added.
    EXPECT_EQ(names_in(dir_), before);
}

TEST_F(CopyFault, LargeFileIsCopiedExactly)
{
    // More than one block of every copy path, and not a multiple of any.
    std::string content(3 * 1024 * 1024 + 4099, '\0');
    // Each of the 3149827 bytes is the low byte of the next state of a linear congruential
    // generator seeded with 7, so the content does not repeat at block boundaries.
    unsigned seed = 7;
    for (char &c : content)
        c = static_cast<char>(seed = seed * 1103515245u + 12345u);
    const std::string src = path("src"), dst = path("dst");
    write_file(src, content);
    EXPECT_EQ(eka_file_copy(dst.c_str(), src.c_str()), 0);
    EXPECT_TRUE(read_file(dst) == content);
    // Only the two names remain: whichever way the copy took, it left no temporary file.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"src", "dst"}));
}

// ---- the ways a copy is written ----

// How the copy gets to its destination: without a name until complete, or
// through a named temporary file because the file system refuses a file
// without a name, or because the complete copy cannot be given a name (no
// /proc).
enum class Way { nameless, no_tmpfile, no_link };

const char *way_name(Way way)
{
    switch (way) {
    case Way::nameless: return "nameless";
    case Way::no_tmpfile: return "no_tmpfile";
    case Way::no_link: return "no_link";
    }
    return "?";
}

// Fails in the way a file system without support for a file without a name would.
int refuse_nameless(const char *, mode_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

// Fails in the way naming the finished copy through /proc would fail without /proc.
int refuse_link(int, const char *)
{
    errno = ENOENT;
    return -1;
}

void force_way(Way way)
{
    // Each way replaces at most one call; Way::nameless installs the all-empty set, which TearDown
    // also installs.
    eka::seam::NamelessFileCalls calls{};
    if (way == Way::no_tmpfile)
        calls.create = refuse_nameless;
    if (way == Way::no_link)
        calls.link = refuse_link;
    eka::seam::set_nameless_file_calls(calls);
}

// The hook is a plain function with no context, so the steps go to this global, which SetUp
// clears.
std::vector<CopyStep> steps_seen;
void note_step(CopyStep step) { steps_seen.push_back(step); }

// The steps of one copy in order, each step once.
std::vector<CopyStep> distinct(const std::vector<CopyStep> &steps)
{
    std::vector<CopyStep> out;
    // Only consecutive repeats collapse: wrote_nameless, wrote_nameless, linked gives
    // wrote_nameless, linked.
    for (CopyStep s : steps)
        if (out.empty() || out.back() != s)
            out.push_back(s);
    return out;
}

class CopyWay : public Dir, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override
    {
        Dir::SetUp();
        // The way is forced and the hook installed before the test body runs; TearDown removes
        // them in reverse order.
        force_way(GetParam());
        steps_seen.clear();
        eka::seam::set_copy_step_hook(note_step);
    }
    void TearDown() override
    {
        eka::seam::set_copy_step_hook(nullptr);
        force_way(Way::nameless);
        Dir::TearDown();
    }
};

TEST_P(CopyWay, GoesTheForcedWayAndLeavesOnlyTheDestination)
{
    const std::string src = path("src"), dst = path("dst");
    write_file(src, std::string(100000, 'c'));
    EXPECT_EQ(eka_file_copy(dst.c_str(), src.c_str()), 0);
    EXPECT_TRUE(read_file(dst) == read_file(src));
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"src", "dst"}));
    const std::vector<CopyStep> expected[] = {
        {CopyStep::wrote_nameless, CopyStep::linked},
        {CopyStep::wrote_named},
        {CopyStep::wrote_nameless, CopyStep::wrote_named},
    };
    // The array follows the enum's order. Without a link, the copy is written first without a name
    // and then again under a temporary name.
    EXPECT_EQ(distinct(steps_seen), expected[static_cast<int>(GetParam())]);
}

TEST_P(CopyWay, NewFileGets0660LessTheUmaskAndAReplacedOneKeepsItsBits)
{
    const std::string src = path("src"), dst = path("dst");
    write_file(src, "content");
    const mode_t old_umask = umask(027);
    EXPECT_EQ(eka_file_copy(dst.c_str(), src.c_str()), 0);
    umask(old_umask);
    struct stat st{};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // 0660 less umask 027 is 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // 0604 is not a mode the copy gives a new file, so finding it again shows the old bits were
    // kept.
    ASSERT_EQ(chmod(dst.c_str(), 0604), 0);
    write_file(src, "newer");
    EXPECT_EQ(eka_file_copy(dst.c_str(), src.c_str()), 0);
    EXPECT_EQ(read_file(dst), "newer");
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"src", "dst"}));
}

TEST_P(CopyWay, WriteFailureKeepsTheOldDestinationAndLeavesNoTemporaryFile)
{
    const std::string src = path("src"), dst = path("dst");
    write_file(src, std::string(256 * 1024, 'n'));
    write_file(dst, "old content");
    const auto before = names_in(dir_);
    std::string out;
    int error = 0;
    {
        // A 4096-byte limit makes writing the 256 KiB source fail with EFBIG.
        FileSizeLimit limit(4096);
        testing::internal::CaptureStdout();
        EXPECT_EQ(eka_file_copy(dst.c_str(), src.c_str()), -1);
        error = errno;
        out = testing::internal::GetCapturedStdout();
    }
    // errno must still hold EFBIG after the call has printed its own line.
    EXPECT_EQ(out, std::string("failed to write error: ") + strerror(EFBIG) + " " + std::to_string(EFBIG) + " \n");
    EXPECT_EQ(error, EFBIG) << "the caller prints the error's text";
    EXPECT_EQ(read_file(dst), "old content");
    EXPECT_EQ(names_in(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Ways, CopyWay, ::testing::Values(Way::nameless, Way::no_tmpfile, Way::no_link),
                         [](const auto &info) { return std::string(way_name(info.param)); });

// ---- a copy stopped half-way ----

// The step at which the copying child stops itself, and the pipe on which
// it says so.
CopyStep stop_at = CopyStep::wrote_nameless;
int stopped_fd = -1;

void stop_here(CopyStep step)
{
    if (step != stop_at)
        return;
    const char byte = 1;
    // If the parent cannot be told, exit status 3 makes the child's end match no expected signal.
    if (write(stopped_fd, &byte, 1) != 1)
        _exit(3);
    // Pausing holds the copy at exactly this step until the parent's signal arrives.
    for (;;)
        pause();
}

// True when process pid ends within timeout_ms (it is not reaped).
bool ends_within(pid_t pid, int timeout_ms)
{
    // A pidfd becomes readable when the process ends, without reaping it, so waitpid can still
    // collect the status; if pidfd_open fails, the result is false.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return false;
    pollfd ended{fd, POLLIN, 0};
    const bool done = poll(&ended, 1, timeout_ms) == 1;
    close(fd);
    return done;
}

using StoppedCopy = Dir;

TEST_F(StoppedCopy, AStopOrAKillLeavesNothingButTheOldDestination)
{
    struct Case {
        const char *what;
        Way way;
        CopyStep at;
        int signo;
    };
    // Each case names the way forced, the step at which the child stops, and the signal then sent;
    // SIGKILL cannot be caught.
    const Case cases[] = {
        {"killed while writing without a name", Way::nameless, CopyStep::wrote_nameless, SIGKILL},
        {"stopped while writing without a name", Way::nameless, CopyStep::wrote_nameless, SIGTERM},
        {"stopped once named, before the rename", Way::nameless, CopyStep::linked, SIGTERM},
        {"stopped while writing, no O_TMPFILE", Way::no_tmpfile, CopyStep::wrote_named, SIGTERM},
        {"interrupted while writing, no O_TMPFILE", Way::no_tmpfile, CopyStep::wrote_named, SIGINT},
        {"stopped while writing again, no link", Way::no_link, CopyStep::wrote_named, SIGTERM},
    };
    const std::string src = path("src"), dst = path("dst");
    // Large enough that the copy takes several pieces.
    write_file(src, std::string(8 << 20, 's'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dst, "old content");
        const auto before = names_in(dir_);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        // The copy runs in a forked child, so the signal ends only the child.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            // As a foreground run: a stop signal ignored by whoever started
            // the tests would stay ignored.
            for (int signo : {SIGINT, SIGTERM, SIGHUP})
                signal(signo, SIG_DFL);
            rudidu_clean_up_on_stop_signals();
            force_way(c.way);
            stop_at = c.at;
            stopped_fd = report[1];
            eka::seam::set_copy_step_hook(stop_here);
            eka_file_copy(dst.c_str(), src.c_str());
            // Exit status 2 marks a copy that finished without reaching stop_at.
            _exit(2); // never got to the step
        }
        close(report[1]);
        pollfd waiting{report[0], POLLIN, 0};
        // The parent waits up to 10 s for the child to report that it has reached its step.
        const bool stopped = poll(&waiting, 1, 10000) == 1;
        char byte = 0;
        EXPECT_TRUE(stopped && read(report[0], &byte, 1) == 1) << "the copy never reached its step";
        close(report[0]);
        kill(child, c.signo);
        const bool ended = ends_within(child, 10000);
        // A child the signal did not end is killed so that waitpid cannot hang; the EXPECT below
        // still records the failure.
        if (!ended)
            kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(ended) << "the signal did not end the copy";
        // The child must end by the very signal that was sent, not by an exit, so any cleanup on
        // that signal has to end the process with it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo)
            << "status " << status << ": ended by the signal, as whoever sent it expects";
        // Whatever ended the child, the directory must hold the same names and dst its old
        // content; with SIGKILL, no cleanup code in the child can run first.
        EXPECT_EQ(names_in(dir_), before);
        EXPECT_TRUE(read_file(dst) == "old content");
    }
}

// ---- the owner, group and mode of a replaced file ----

constexpr uid_t kUser = 12345;
constexpr gid_t kOwnGroup = 12345;
constexpr gid_t kSharedGroup = 23456;
constexpr uid_t kOtherUser = 34567;
constexpr gid_t kOtherGroup = 34567;

using ReplacedFile = Dir;

// Each case runs for both ways of writing; the uid, gid and mode columns are what stat must show
// after the replace.
TEST_F(ReplacedFile, KeepsOwnerGroupAndModeWhereTheProcessMayGiveThem)
{
    if (geteuid() != 0 || !testsupport::may_act_as(kUser))
        GTEST_SKIP() << "needs root that may give files to other users (not a user namespace mapping root alone)";
    struct Case {
        const char *what;
        bool as_root;        // else as kUser, also in kSharedGroup
        uid_t old_uid;
        gid_t old_gid;
        mode_t old_mode;
        uid_t uid;           // expected
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {
        {"root keeps another user's file as it was", true, kOtherUser, kSharedGroup, 0640, kOtherUser,
         kSharedGroup, 0640},
        {"root keeps set-id bits along with the owner", true, kOtherUser, kOtherGroup, 06750, kOtherUser,
         kOtherGroup, 06750},
        {"a user keeps a group of their own", false, kOtherUser, kSharedGroup, 0664, kUser, kSharedGroup,
         0664},
        {"a user cannot give the file away: owner and group as for a new file", false, kOtherUser, kOtherGroup,
         0646, kUser, kOwnGroup, 0646},
        {"a user's own set-id file keeps its bits", false, kUser, kOwnGroup, 02775, kUser, kOwnGroup, 02775},
    };
    // The directory is opened to all so that a child running as kUser can create its copy there;
    // the source is made readable for the same reason.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const std::string src = path("src"), dst = path("dst");
    write_file(src, "new content");
    ASSERT_EQ(chmod(src.c_str(), 0644), 0);
    for (Way way : {Way::nameless, Way::no_tmpfile}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + way_name(way));
            fs::remove(dst);
            write_file(dst, "old content");
            ASSERT_EQ(chown(dst.c_str(), c.old_uid, c.old_gid), 0);
            ASSERT_EQ(chmod(dst.c_str(), c.old_mode), 0);
            // Each copy runs in a child, so dropping to kUser leaves the test process unchanged.
            const auto outcome = testsupport::run_in_child([&](const testsupport::ChildReport &report) {
                force_way(way);
                // umask 022 would turn a new file's 0660 into 0640; the expected modes show the
                // old modes kept instead.
                umask(022);
                if (!c.as_root) {
                    const gid_t groups[] = {kSharedGroup};
                    // setgroups and setgid need privilege, so they come before setuid; exit status
                    // 5 on any failure shows as a non-zero status.
                    if (setgroups(1, groups) != 0 || setgid(kOwnGroup) != 0 || setuid(kUser) != 0)
                        _exit(5);
                }
                report("rc", eka_file_copy(dst.c_str(), src.c_str()));
            });
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.fact("rc"), 0) << outcome.out;
            EXPECT_EQ(read_file(dst), "new content");
            struct stat st{};
            ASSERT_EQ(stat(dst.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(names_in(dir_), (std::set<std::string>{"src", "dst"}));
        }
    }
}

} // namespace
