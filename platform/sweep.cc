// Sweep of leftovers of ended clients. A leftover is removed only when
// every check says it is one: our naming, our user, the right file type,
// and a creating process that exists under that id in no PID namespace of
// the machine. A channel must also have no reader left.
#include "platform/sweep.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kQueueDir[] = "/dev/mqueue";
// The inode number of the initial PID namespace (fixed by the kernel).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;
// Enough for a pid, a comm field and the namespace lines of a status file.
constexpr std::size_t kStatusBuf = 4096;
// Leftovers taken in one sweep; any more are left to the next one.
constexpr std::size_t kMaxLeftovers = 512;

struct Leftover {
    int dir;     // descriptor of the directory that lists it
    bool fifo;   // a channel; otherwise a queue
    pid_t pid;   // the creating process named in it
    bool in_use; // some process somewhere has that id
    char name[NAME_MAX + 1];
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads lower-case hexadecimal digits at s, at least one and at most eight.
const char *scan_hex(const char *s, uint32_t &value)
{
    value = 0;
    const char *start = s;
    while (is_hex(*s) && s - start < 8) {
        value = value * 16 + static_cast<uint32_t>(*s <= '9' ? *s - '0' : *s - 'a' + 10);
        ++s;
    }
    return s == start ? nullptr : s;
}

bool valid_pid(uint32_t value) { return value > 0 && value <= static_cast<uint32_t>(INT_MAX); }

// "voza_<s|a|d|f>_<ppid>_<pid>_<n>": the creator's id, or 0. The last number
// may be cut short or missing where the name reached its length limit.
pid_t queue_creator(const char *name)
{
    if (std::strncmp(name, "voza_", 5) != 0 || std::strchr("sadf", name[5]) == nullptr ||
        name[5] == '\0' || name[6] != '_')
        return 0;
    uint32_t ppid = 0, pid = 0, number = 0;
    const char *s = scan_hex(name + 7, ppid);
    if (s == nullptr || *s != '_' || (s = scan_hex(s + 1, pid)) == nullptr || *s != '_')
        return 0;
    ++s;
    if (*s != '\0' && ((s = scan_hex(s, number)) == nullptr || *s != '\0'))
        return 0;
    return valid_pid(pid) ? static_cast<pid_t>(pid) : 0;
}

// "<name>-<ppid>-<pid>-<n>", read from the end: the creator's id, or 0.
pid_t channel_creator(const char *name)
{
    const std::size_t len = std::strlen(name);
    std::size_t end = len;
    uint32_t fields[3] = {};
    for (int i = 2; i >= 0; --i) {
        std::size_t start = end;
        while (start > 0 && is_hex(name[start - 1]))
            --start;
        if (start == end || end - start > 8 || start == 0 || name[start - 1] != '-')
            return 0;
        char digits[9] = {};
        std::memcpy(digits, name + start, end - start);
        if (scan_hex(digits, fields[i]) == nullptr)
            return 0;
        end = start - 1;
    }
    return valid_pid(fields[1]) ? static_cast<pid_t>(fields[1]) : 0;
}

bool process_gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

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
// may throw).
struct Found {
    Leftover *items;
    std::size_t count;
};

// Adds the entry name of dir when it looks like a leftover of an ended process.
void consider(int dir, bool fifos, const char *entry, uid_t self, Found &found)
{
    const pid_t pid = fifos ? channel_creator(entry) : queue_creator(entry);
    if (pid == 0)
        return;
    struct stat st{};
    if (fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != self ||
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
    const uid_t self = geteuid();
    alignas(dirent64) char buf[4096];
    for (;;) {
        const ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
            at += e->d_reclen;
            if (found.count == kMaxLeftovers)
                return;
            consider(dir, fifos, e->d_name, self, found);
        }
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

} // namespace

namespace eka::sweep {

void remove_leftovers(int mqd, const char *name, const char *channel_dir)
{
    const int saved = errno;
    if (!in_initial_pid_namespace()) {
        errno = saved;
        return;
    }
    Found found{nullptr, 0};
    const int queues = open(kQueueDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (queues >= 0 && lists_queue(queues, mqd, name))
        collect(queues, false, found);
    const int channels = open(channel_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (channels >= 0)
        collect(channels, true, found);

    if (found.count > 0)
        mark_ids_in_use(found);
    for (std::size_t i = 0; i < found.count; ++i) {
        const Leftover &l = found.items[i];
        if (l.in_use || (l.fifo && channel_has_reader(l.dir, l.name)))
            continue;
        unlinkat(l.dir, l.name, 0);
    }
    std::free(found.items);
    if (queues >= 0)
        close(queues);
    if (channels >= 0)
        close(channels);
    errno = saved;
}

} // namespace eka::sweep
