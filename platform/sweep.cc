// Sweep of leftovers of ended clients. A leftover is removed only when
// every check says it is one: our naming, our user, the right file type,
// and a creating process that exists under that id in no PID namespace of
// the machine, or only as a zombie. A queue must also be held open by no
// process (its lock), a channel have no reader left.
#include "platform/sweep.h"
#include "platform/names.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kQueueDir[] = "/dev/mqueue";
// The inode number of the initial PID namespace (fixed by the kernel).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;
// Enough for a pid, a comm field and the namespace lines of a status file.
constexpr std::size_t kStatusBuf = 4096;
// The room that one directory entry of the longest name takes in a listing.
constexpr std::size_t kLongestEntry = (offsetof(dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;
// Leftovers taken in one sweep; any more are left to the next one.
constexpr std::size_t kMaxLeftovers = 512;

struct Leftover {
    int dir;     // descriptor of the directory that lists it
    bool fifo;   // a channel; otherwise a queue
    pid_t pid;   // the creating process named in it
    bool in_use; // some process somewhere has that id
    char name[NAME_MAX + 1];
};

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read: the
// letter follows the last ')', which closes the command name.
char process_state(pid_t pid)
{
    char path[sizeof "/proc//stat" + 3 * sizeof(pid_t)];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The state comes within the first fields: the id, the command name
    // (at most 15 bytes) in parentheses, then the state.
    char stat[128];
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0)
        return 0;
    stat[n] = '\0';
    const char *close_paren = std::strrchr(stat, ')');
    return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : 0;
}

// A zombie (Z) or a dying process (X) has closed its descriptors already.
bool state_ended(char state) { return state == 'Z' || state == 'X'; }

// No process has this id here, or the one that has it has ended and waits
// only to be reaped.
bool process_gone(pid_t pid)
{
    if (kill(pid, 0) == -1 && errno == ESRCH)
        return true;
    return state_ended(process_state(pid));
}

// /proc shows this PID namespace, and that namespace is the machine's first.
bool in_initial_pid_namespace()
{
    char link[32];
    const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    char *end = nullptr;
    if (std::strtol(link, &end, 10) != getpid() || *end != '\0')
        return false;
    struct stat ns{};
    return stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == kInitialPidNamespace;
}

// True when dir (a descriptor of /dev/mqueue) lists the open queue mqd as name.
bool lists_queue(int dir, int mqd, const char *name)
{
    struct stat open_queue{}, listed{};
    return name != nullptr && name[0] == '/' && fstat(mqd, &open_queue) == 0 &&
           fstatat(dir, name + 1, &listed, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_queue.st_dev == listed.st_dev && open_queue.st_ino == listed.st_ino;
}

// The leftovers found so far, in storage from the C library (nothing here
// may throw), and the effective user, looked up once a name is ours.
struct Found {
    Leftover *items;
    std::size_t count;
    uid_t self;
    bool have_self;
};

// Adds the entry name of dir when it looks like a leftover of an ended process.
void consider(int dir, bool fifos, const char *entry, Found &found)
{
    const pid_t pid = fifos ? eka::names::channel_creator(entry) : eka::names::queue_creator(entry);
    if (pid == 0 || pid == getpid())
        return;
    if (!found.have_self) {
        found.self = geteuid();
        found.have_self = true;
    }
    struct stat st{};
    if (fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != found.self ||
        !(fifos ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode)) || !process_gone(pid))
        return;
    // Room is taken only once there is something to remove.
    if (found.items == nullptr &&
        (found.items = static_cast<Leftover *>(std::malloc(kMaxLeftovers * sizeof(Leftover)))) == nullptr)
        return;
    Leftover &l = found.items[found.count++];
    l = Leftover{dir, fifos, pid, false, {}};
    std::memcpy(l.name, entry, std::strlen(entry) + 1);
}

// Adds the entries of dir that look like leftovers of ended processes. The
// listing is read straight into a buffer on the stack: this runs on every
// handle, and a stdio directory stream would cost a descriptor and a heap
// block each time.
void collect(int dir, bool fifos, Found &found)
{
    alignas(dirent64) char buf[1024];
    for (;;) {
        const ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
            at += e->d_reclen;
            if (found.count == kMaxLeftovers)
                return;
            consider(dir, fifos, e->d_name, found);
        }
        // The kernel fills the buffer for as long as entries fit: with room
        // left for the longest entry, the listing has ended, and the call
        // that would say so is saved. (Were it wrong, an entry would wait
        // for the next sweep.)
        if (static_cast<std::size_t>(n) + kLongestEntry <= sizeof buf)
            return;
    }
}

// Marks the leftovers whose id some process has in any PID namespace (a
// container's process, seen here under another id, may still own it).
void mark_all_in_use(Found &found)
{
    for (std::size_t i = 0; i < found.count; ++i)
        found.items[i].in_use = true;
}

void mark_ids_in_use(Found &found)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        mark_all_in_use(found);
        return;
    }
    char path[sizeof "/proc//status" + NAME_MAX];
    char status[kStatusBuf];
    while (const dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 && (errno == ENOENT || errno == ESRCH))
            continue; // ended meanwhile
        const ssize_t n = fd < 0 ? -1 : read(fd, status, sizeof status - 1);
        if (fd >= 0)
            close(fd);
        if (n == 0 || (n < 0 && errno == ESRCH))
            continue;
        status[n > 0 ? n : 0] = '\0';
        // A zombie's ids own nothing any more: its descriptors are closed.
        const char *state = std::strstr(status, "\nState:\t");
        if (state != nullptr && state_ended(state[8]))
            continue;
        const char *line = std::strstr(status, "\nNSpid:");
        if (line == nullptr) {
            // A process whose ids cannot be read might own any of them.
            mark_all_in_use(found);
            break;
        }
        char *s = const_cast<char *>(line + 7);
        for (;;) {
            char *end = nullptr;
            const long id = std::strtol(s, &end, 10);
            if (end == s)
                break;
            for (std::size_t i = 0; i < found.count; ++i)
                if (found.items[i].pid == id)
                    found.items[i].in_use = true;
            s = end;
        }
    }
    closedir(proc);
}

// Removes the queue entry when no process holds it open: the creator and
// whoever inherited its descriptor hold a shared lock on it for as long as
// they keep it open, so an exclusive lock that is granted at once proves
// nobody does. The creator is checked again under the lock: a process that
// has just made a queue of that name is alive and takes its lock next.
void remove_unheld_queue(const Leftover &l)
{
    const int fd = openat(l.dir, l.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st{};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid() && process_gone(l.pid))
        unlinkat(l.dir, l.name, 0);
    close(fd);
}

// A channel that someone still reads from is in use, whoever made it.
bool channel_has_reader(int dir, const char *name)
{
    const int fd = openat(dir, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno != ENXIO;
}

// Removes what found holds that no process has or uses. own_listing: the
// listing of the queues is this IPC namespace's.
void remove_found(Found &found, bool own_listing)
{
    if (found.count == 0 || !in_initial_pid_namespace())
        return;
    mark_ids_in_use(found);
    // Channels first. A queue whose creator's channel someone still reads
    // from stays too: a leftover channel then always comes with a leftover
    // queue, which is what makes a later sweep look at the channels again.
    for (std::size_t i = 0; i < found.count; ++i) {
        const Leftover &c = found.items[i];
        if (!c.fifo || c.in_use)
            continue;
        if (!channel_has_reader(c.dir, c.name)) {
            unlinkat(c.dir, c.name, 0);
            continue;
        }
        for (std::size_t j = 0; j < found.count; ++j)
            if (!found.items[j].fifo && found.items[j].pid == c.pid)
                found.items[j].in_use = true;
    }
    if (!own_listing)
        return;
    for (std::size_t i = 0; i < found.count; ++i)
        if (!found.items[i].fifo && !found.items[i].in_use)
            remove_unheld_queue(found.items[i]);
}

} // namespace

namespace eka::sweep {

void remove_leftovers(int mqd, const char *name, const char *channel_dir)
{
    const int saved = errno;
    // The listing of the queues comes first and costs little; the channels
    // are looked at only when an ended client's queue is there (a client
    // makes its queue before its channel and removes it after, so whatever
    // it left includes a queue) or the queues cannot be listed, and the
    // namespace checks and the scan of /proc only when there is something
    // to remove. This runs on every handle.
    Found found{nullptr, 0, 0, false};
    const int queues = open(kQueueDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (queues >= 0)
        collect(queues, false, found);
    int channels = -1;
    if ((queues < 0 || found.count > 0) &&
        (channels = open(channel_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0)
        collect(channels, true, found);
    remove_found(found, queues >= 0 && found.count > 0 && lists_queue(queues, mqd, name));
    if (found.items != nullptr)
        std::free(found.items);
    if (queues >= 0)
        close(queues);
    if (channels >= 0)
        close(channels);
    errno = saved;
}

void remove_leftover_channels(const char *channel_dir)
{
    const int saved = errno;
    Found found{nullptr, 0, 0, false};
    const int channels = open(channel_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (channels >= 0) {
        collect(channels, true, found);
        remove_found(found, false);
        close(channels);
    }
    if (found.items != nullptr)
        std::free(found.items);
    errno = saved;
}

} // namespace eka::sweep
