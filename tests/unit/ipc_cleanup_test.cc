// What a client leaves behind: the record of the queues and channels this
// process created (removed by a stop signal), and the sweep of leftovers of
// ended clients: which names, owners, file types and creators it takes, and
// the namespaces in which it must keep its hands off.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mqueue.h>
#include <sched.h>
#include <sys/prctl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "eka_platform.h"
#include "platform/cleanup.h"
#include "platform/sweep.h"
#include "support/isolation.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run_in_child;
using testsupport::ScratchDir;

constexpr uid_t kOtherUser = 65534;

std::string hex(long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", value);
    return buf;
}

bool queue_exists(const std::string &name) { return fs::exists("/dev/mqueue" + name); }

// A queue made directly (not through the library), owned by owner.
void make_queue(const std::string &name, uid_t owner)
{
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 16;
    const mqd_t q = mq_open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_NE(q, -1) << name << ": " << std::strerror(errno);
    ASSERT_EQ(fchown(q, owner, owner), 0);
    mq_close(q);
}

// /proc is this namespace's and the namespace is the machine's first:
// elsewhere the sweep rightly does nothing, and these tests cannot run.
bool sweep_can_act()
{
    struct stat ns{};
    return fs::read_symlink("/proc/self").string() == std::to_string(getpid()) &&
           stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == 0xEFFFFFFCU &&
           fs::is_directory("/dev/mqueue");
}

// ---- the record of what this process created ----

TEST(CreatedRecord, AStopRemovesWhatIsStillRecordedAndNothingElse)
{
    ScratchDir dir;
    const std::string fifo = dir.path() + "/item-1-2-0";
    const std::string gone_fifo = dir.path() + "/gone-1-2-0";
    const char *queue = "/rec_created";
    const char *gone_queue = "/rec_gone";
    const char *foreign = "/rec_foreign";

    eka_mq_attr attr{queue, 1, 16, O_RDONLY | O_CREAT | O_EXCL, 0600};
    int mqd = -1;
    ASSERT_EQ(eka_mq_create(&mqd, &attr), 0);
    eka_mq_close(mqd);
    attr.name = gone_queue;
    ASSERT_EQ(eka_mq_create(&mqd, &attr), 0);
    eka_mq_close(mqd);
    // Opened with O_CREAT alone it may have existed before: not ours.
    make_queue(foreign, geteuid());
    attr.name = foreign;
    attr.oflag = O_RDONLY | O_CREAT;
    ASSERT_EQ(eka_mq_create(&mqd, &attr), 0);
    eka_mq_close(mqd);

    int fd = -1;
    ASSERT_EQ(eka_create_channel(fifo.c_str(), &fd, O_RDWR, 0660, 0), 0);
    eka_channel_close(fd);
    ASSERT_EQ(eka_create_channel(gone_fifo.c_str(), &fd, O_RDWR, 0660, 0), 0);
    eka_channel_close(fd);

    // Removed the normal way, then made again by someone else: the record
    // must have let go of them.
    ASSERT_EQ(eka_mq_unlink(gone_queue), 0);
    ASSERT_EQ(eka_unlink_channel(gone_fifo.c_str()), 0);
    make_queue(gone_queue, geteuid());
    ASSERT_EQ(mkfifo(gone_fifo.c_str(), 0600), 0);

    // A forked child removes nothing of its parent's.
    const auto child = run_in_child([](const auto &) { eka::cleanup::remove_created(); });
    EXPECT_EQ(child.status, 0);
    EXPECT_TRUE(queue_exists(queue));
    EXPECT_TRUE(fs::exists(fifo));

    errno = EINTR;
    eka::cleanup::remove_created();
    EXPECT_EQ(errno, EINTR);
    EXPECT_FALSE(queue_exists(queue));
    EXPECT_FALSE(fs::exists(fifo));
    EXPECT_TRUE(queue_exists(gone_queue));
    EXPECT_TRUE(queue_exists(foreign));
    EXPECT_TRUE(fs::exists(gone_fifo));
    mq_unlink(gone_queue);
    mq_unlink(foreign);
}

// ---- the sweep ----

class Sweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sweep_can_act())
            GTEST_SKIP() << "needs the initial PID namespace and a private /dev/mqueue";
        mq_attr attr{};
        attr.mq_maxmsg = 1;
        attr.mq_msgsize = 16;
        ref_ = mq_open(kRef, O_RDONLY | O_CREAT, 0600, &attr);
        ASSERT_NE(ref_, -1);
    }
    void TearDown() override
    {
        if (ref_ != -1) {
            mq_close(ref_);
            mq_unlink(kRef);
        }
        for (const auto &name : made_queues_)
            mq_unlink(name.c_str());
    }

    void sweep() { eka::sweep::remove_leftovers(ref_, kRef, dir_.path().c_str()); }
    // What a process about to make a channel runs: the channels alone.
    void sweep_channels() { eka::sweep::remove_leftover_channels(dir_.path().c_str()); }

    std::string queue(const std::string &name, uid_t owner)
    {
        make_queue(name, owner);
        made_queues_.push_back(name);
        return name;
    }

    std::string fifo(const std::string &name, uid_t owner)
    {
        const std::string path = dir_.path() + "/" + name;
        EXPECT_EQ(mkfifo(path.c_str(), 0660), 0);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        return path;
    }

    static constexpr const char *kRef = "/sweep_reference";
    mqd_t ref_ = -1;
    ScratchDir dir_;
    std::vector<std::string> made_queues_;
};

TEST_F(Sweep, TakesOnlyQueuesOfOurNamingOurUserAndAnEndedCreator)
{
    const std::string dead = hex(testsupport::ended_pid());
    const std::string live = hex(getpid());
    struct Case {
        std::string name;
        uid_t owner;
        bool swept;
    };
    const uid_t me = geteuid();
    const bool other_user = testsupport::may_act_as(kOtherUser);
    std::vector<Case> cases = {
        {"/voza_s_1_" + dead + "_0", me, true},
        {"/voza_a_1_" + dead + "_7", me, true},
        {"/voza_d_1_" + dead + "_ffffffff", me, true},
        {"/voza_f_1_" + dead + "_", me, true},            // last number cut off
        {"/voza_s_1_" + live + "_0", me, false},          // a living creator
        {"/voza_x_1_" + dead + "_0", me, false},          // not our prefix
        {"/voza_s_1_" + dead, me, false},                 // not our pattern
        {"/voza_s__" + dead + "_0", me, false},
        {"/voza_s_1_" + dead + "_0g", me, false},
        {"/voza_s_1_0_0", me, false},                     // no process id
        {"/other_1_" + dead + "_0", me, false},
    };
    if (other_user) // not where this process cannot give files away
        cases.push_back({"/voza_a_1_" + dead + "_1", kOtherUser, false});
    for (const Case &c : cases)
        queue(c.name, c.owner);
    sweep();
    for (const Case &c : cases)
        EXPECT_EQ(queue_exists(c.name), !c.swept) << c.name;
    EXPECT_TRUE(queue_exists(kRef));
}

TEST_F(Sweep, TakesOnlyUnreadChannelsOfOurNamingOurUserAndAnEndedCreator)
{
    const std::string dead = hex(testsupport::ended_pid());
    const std::string live = hex(getpid());
    const uid_t me = geteuid();
    const std::string ended = fifo("item-1-" + dead + "-0", me);
    const std::string dashes = fifo("a-b-1-2-1-" + dead + "-0", me);
    const std::string living = fifo("item-1-" + live + "-0", me);
    const bool give_away = testsupport::may_act_as(kOtherUser);
    const std::string other_user = give_away ? fifo("other-1-" + dead + "-0", kOtherUser) : "";
    const std::string short_name = fifo("item-" + dead + "-0", me);
    const std::string read_from = fifo("read-1-" + dead + "-0", me);
    const std::string regular = dir_.path() + "/file-1-" + dead + "-0";
    const std::string link = dir_.path() + "/link-1-" + dead + "-0";
    const int file = open(regular.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_EQ(symlink(ended.c_str(), link.c_str()), 0);
    const int reader = open(read_from.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    sweep_channels();
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(dashes));
    EXPECT_TRUE(fs::exists(living));
    EXPECT_TRUE(!give_away || fs::exists(other_user));
    EXPECT_TRUE(fs::exists(short_name));
    EXPECT_TRUE(fs::exists(read_from)); // someone still waits on it
    EXPECT_TRUE(fs::exists(regular));
    EXPECT_TRUE(fs::is_symlink(link));
    close(reader);
}

TEST_F(Sweep, LeavesQueuesAloneWhenTheListingIsAnotherIpcNamespaces)
{
    const std::string dead = hex(testsupport::ended_pid());
    const std::string leftover = queue("/voza_s_1_" + dead + "_0", geteuid());
    const std::string channel = fifo("item-1-" + dead + "-0", geteuid());
    const std::string dir = dir_.path();

    // After unshare(CLONE_NEWIPC), /dev/mqueue still lists this namespace's
    // queues, none of which the child's own queue is among.
    const auto child = run_in_child([&](const auto &report) {
        report("unshared", unshare(CLONE_NEWIPC));
        mq_attr attr{};
        attr.mq_maxmsg = 1;
        attr.mq_msgsize = 16;
        const mqd_t own = mq_open("/child_reference", O_RDONLY | O_CREAT, 0600, &attr);
        report("own", own);
        eka::sweep::remove_leftovers(own, "/child_reference", dir.c_str());
    });
    ASSERT_EQ(child.fact("unshared"), 0);
    ASSERT_GE(child.fact("own"), 0);
    EXPECT_TRUE(queue_exists(leftover));
    EXPECT_FALSE(fs::exists(channel)); // channels do not depend on it

    // A reference that is not a queue of the listing at all.
    eka::sweep::remove_leftovers(ref_, "/not_there", dir.c_str());
    EXPECT_TRUE(queue_exists(leftover));
    sweep();
    EXPECT_FALSE(queue_exists(leftover));
}

// A directory whose listing takes several reads: every leftover in it is
// found, not only those of the first read.
TEST_F(Sweep, TakesLeftoversFromAListingOfManyReads)
{
    const std::string dead = hex(testsupport::ended_pid());
    std::vector<std::string> channels;
    // About 90 bytes of listing each: far beyond one read of the sweep.
    for (int i = 0; i < 200; ++i)
        channels.push_back(fifo(std::string(56, 'c') + std::to_string(i) + "-1-" + dead + "-0", geteuid()));
    sweep_channels();
    int left = 0;
    for (const std::string &path : channels)
        left += fs::exists(path);
    EXPECT_EQ(left, 0);
}

// A handle's sweep lists the channels only when an ended client's queue is
// there: whatever a client leaves includes a queue, since it makes its
// queue first and removes it last. A queue stays while its creator's
// channel is still read from, so that a later sweep comes back for both.
TEST_F(Sweep, LooksAtTheChannelsWhenAnEndedClientsQueueIsThere)
{
    const std::string dead = hex(testsupport::ended_pid());
    const uid_t me = geteuid();
    const std::string lone = fifo("lone-1-" + dead + "-1", me);
    sweep();
    EXPECT_TRUE(fs::exists(lone)) << "no queue of an ended client: the channels are not listed";

    const std::string queue_of_dead = queue("/voza_s_1_" + dead + "_0", me);
    const std::string channel_of_dead = fifo("item-1-" + dead + "-0", me);
    const int reader = open(channel_of_dead.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    sweep();
    EXPECT_FALSE(fs::exists(lone));
    EXPECT_TRUE(fs::exists(channel_of_dead)); // someone still waits on it
    EXPECT_TRUE(queue_exists(queue_of_dead)) << "the queue stays with its read channel";

    close(reader);
    sweep();
    EXPECT_FALSE(fs::exists(channel_of_dead));
    EXPECT_FALSE(queue_exists(queue_of_dead));
}

// A program that daemonises (fork, the parent exits, the child goes on)
// keeps its queue open in the child: the creator named in it is gone, but
// the queue is in use until the child lets it go.
TEST_F(Sweep, KeepsAQueueThatACreatorsChildStillHolds)
{
    if (testsupport::under_emulation())
        GTEST_SKIP() << testsupport::kNoSubreaperUnderEmulation;
    const std::string dir = dir_.path();
    const mqd_t ref = ref_;
    const auto child = run_in_child([&](const auto &report) {
        // Orphans come back to this process, so it can tell when they end.
        report("subreaper", prctl(PR_SET_CHILD_SUBREAPER, 1));
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            _exit(2);
        const pid_t creator = fork();
        if (creator == 0) {
            const std::string name = "/voza_s_1_" + hex(getpid()) + "_0";
            eka_mq_attr attr{name.c_str(), 1, 16, O_RDONLY | O_CREAT | O_EXCL, 0600};
            int mqd = -1;
            if (eka_mq_create(&mqd, &attr) != 0)
                _exit(3);
            if (fork() == 0) { // keeps mqd open until released
                close(release[1]);
                char c = 'y';
                if (write(ready[1], &c, 1) != 1)
                    _exit(4);
                while (read(release[0], &c, 1) > 0) {
                }
                _exit(0);
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        int status = -1;
        waitpid(creator, &status, 0);
        report("creator", status);
        char c = 0;
        report("held", read(ready[0], &c, 1));
        const std::string name = "/voza_s_1_" + hex(creator) + "_0";
        report("creator_gone", kill(creator, 0) == -1 && errno == ESRCH);
        eka::sweep::remove_leftovers(ref, kRef, dir.c_str());
        report("kept_while_held", queue_exists(name));
        close(release[1]);
        const pid_t holder = wait(nullptr); // the orphaned holder
        report("holder_ended", holder > 0);
        eka::sweep::remove_leftovers(ref, kRef, dir.c_str());
        report("kept_after", queue_exists(name));
        mq_unlink(name.c_str());
    });
    ASSERT_EQ(child.fact("subreaper"), 0);
    ASSERT_EQ(child.fact("creator"), 0);
    ASSERT_EQ(child.fact("held"), 1);
    ASSERT_EQ(child.fact("creator_gone"), 1);
    EXPECT_EQ(child.fact("kept_while_held"), 1);
    ASSERT_EQ(child.fact("holder_ended"), 1);
    EXPECT_EQ(child.fact("kept_after"), 0);
}

// A client killed and not reaped yet is a zombie: its id still answers
// kill(pid, 0), but its descriptors are closed, so what it made is left over.
TEST_F(Sweep, TakesWhatAnUnreapedKilledClientLeft)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string dir = dir_.path();
    const pid_t client = fork();
    if (client == 0) {
        close(ready[0]);
        const std::string queue = "/voza_s_1_" + hex(getpid()) + "_0";
        const std::string channel = dir + "/item-1-" + hex(getpid()) + "-0";
        eka_mq_attr attr{queue.c_str(), 1, 16, O_RDONLY | O_CREAT | O_EXCL, 0600};
        int mqd = -1, fd = -1;
        if (eka_mq_create(&mqd, &attr) != 0 || eka_create_channel(channel.c_str(), &fd, O_RDWR, 0660, 0) != 0)
            _exit(2);
        char c = 'y';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    const bool made = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    const std::string queue = "/voza_s_1_" + hex(client) + "_0";
    const std::string channel = dir + "/item-1-" + hex(client) + "-0";
    made_queues_.push_back(queue);
    kill(client, SIGKILL);
    siginfo_t info{};
    // Waits until it is a zombie, and leaves it one.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(client), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(kill(client, 0), 0);
    sweep();
    EXPECT_FALSE(queue_exists(queue));
    EXPECT_FALSE(fs::exists(channel));
    waitpid(client, nullptr, 0);
}

TEST_F(Sweep, DoesNothingOutsideTheInitialPidNamespace)
{
    const std::string dead = hex(testsupport::ended_pid());
    const std::string leftover = queue("/voza_s_1_" + dead + "_0", geteuid());
    const std::string channel = fifo("item-1-" + dead + "-0", geteuid());
    const std::string dir = dir_.path();
    const mqd_t ref = ref_;

    const auto child = run_in_child([&](const auto &report) {
        report("unshared", unshare(CLONE_NEWPID));
        const pid_t inner = fork(); // the first process of the new namespace
        if (inner == 0) {
            eka::sweep::remove_leftovers(ref, kRef, dir.c_str());
            _exit(0);
        }
        int status = -1;
        waitpid(inner, &status, 0);
        report("inner", status);
    });
    ASSERT_EQ(child.fact("unshared"), 0);
    ASSERT_EQ(child.fact("inner"), 0);
    EXPECT_TRUE(queue_exists(leftover));
    EXPECT_TRUE(fs::exists(channel));
}

// A container with its own PID namespace that shares this IPC namespace
// names its queues by ids that may belong to no process out here. Its
// process keeps them while it lives; once it is a zombie (its namespace's
// first process has not reaped it yet), they are left over.
TEST_F(Sweep, KeepsWhatAProcessInANestedPidNamespaceMayOwnWhileItLives)
{
    if (!fs::exists("/proc/sys/kernel/ns_last_pid"))
        GTEST_SKIP() << "the kernel cannot choose the next process id";
    const pid_t id = testsupport::ended_pid();
    const std::string leftover = queue("/voza_s_1_" + hex(id) + "_0", geteuid());
    const std::string channel = fifo("item-1-" + hex(id) + "-0", geteuid());

    int ready[2], release[2], zombie[2], reap[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(zombie), 0);
    ASSERT_EQ(pipe(reap), 0);
    const pid_t outer = fork();
    if (outer == 0) {
        close(ready[0]);
        close(release[1]);
        close(zombie[0]);
        close(reap[1]);
        if (unshare(CLONE_NEWPID) != 0)
            _exit(2);
        const pid_t init = fork();
        if (init == 0) {
            // The namespace's first process picks the id of the next one.
            const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
            const std::string last = std::to_string(id - 1);
            if (fd < 0 || write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
                _exit(3);
            close(fd);
            const pid_t holder = fork();
            if (holder == 0) {
                const char ok = getpid() == id ? 'y' : 'n';
                if (write(ready[1], &ok, 1) != 1)
                    _exit(4);
                char c;
                while (read(release[0], &c, 1) > 0) {
                }
                _exit(0);
            }
            // Says when the holder has ended, and reaps it only when told.
            siginfo_t info{};
            const char z = waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT) == 0 ? 'z' : 'n';
            if (write(zombie[1], &z, 1) != 1)
                _exit(5);
            char c;
            while (read(reap[0], &c, 1) > 0) {
            }
            waitpid(holder, nullptr, 0);
            _exit(0);
        }
        waitpid(init, nullptr, 0);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    close(zombie[1]);
    close(reap[0]);
    char ok = 0;
    const bool started = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (started && ok == 'y') {
        EXPECT_EQ(kill(id, 0), -1); // no process of that id out here
        sweep();
        EXPECT_TRUE(queue_exists(leftover));
        EXPECT_TRUE(fs::exists(channel));
    }
    close(release[1]);
    char z = 0;
    const bool ended = read(zombie[0], &z, 1) == 1 && z == 'z';
    close(zombie[0]);
    if (started && ok == 'y' && ended) {
        sweep();
        EXPECT_FALSE(queue_exists(leftover));
        EXPECT_FALSE(fs::exists(channel));
    }
    close(reap[1]);
    int status = -1;
    waitpid(outer, &status, 0);
    ASSERT_TRUE(started && ok == 'y') << "no process of id " << id << " in a new PID namespace";
    ASSERT_TRUE(ended);
}

} // namespace
