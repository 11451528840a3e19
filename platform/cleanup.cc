// The record of what this process created, readable from a signal handler.
// Each entry is claimed, filled and only then published through its owner
// flag, and freed only after the thing is gone, so a handler that runs at
// any point sees whole names and at worst removes a name twice (harmless:
// every name carries this process's id, no one else can have made it anew).
#include "platform/cleanup.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// A client has at most four queues and one channel at a time; the rest is
// room for programs that create more through the library.
constexpr std::size_t kEntries = 8;
constexpr std::size_t kNameBuf = 256;
// Temporary copies are named after their destination, which may be any path.
constexpr std::size_t kFileEntries = 4;
constexpr std::size_t kPathBuf = PATH_MAX;
constexpr pid_t kFree = 0;
constexpr pid_t kFilling = -1;

template <std::size_t Size>
struct Entry {
    std::atomic<pid_t> owner; // kFree, kFilling, or the creating process's id
    char name[Size];
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

// Zero from the start, with no code at start-up: a dynamic initialiser
// would touch (and fault in) every page of these tables in every process.
constinit Entry<kNameBuf> queues[kEntries]{};
constinit Entry<kNameBuf> channels[kEntries]{};
constinit Entry<kPathBuf> files[kFileEntries]{};

template <std::size_t Size, std::size_t Count>
void note(Entry<Size> (&table)[Count], const char *name)
{
    if (name == nullptr)
        return;
    const std::size_t len = strnlen(name, Size);
    if (len == Size)
        return;
    for (Entry<Size> &e : table) {
        pid_t expected = kFree;
        if (!e.owner.compare_exchange_strong(expected, kFilling))
            continue;
        std::memcpy(e.name, name, len + 1);
        e.owner.store(getpid(), std::memory_order_release);
        return;
    }
}

template <std::size_t Size, std::size_t Count>
void forget(Entry<Size> (&table)[Count], const char *name)
{
    if (name == nullptr)
        return;
    const pid_t self = getpid();
    for (Entry<Size> &e : table)
        if (e.owner.load(std::memory_order_acquire) == self && std::strcmp(e.name, name) == 0) {
            e.owner.store(kFree, std::memory_order_release);
            return;
        }
}

} // namespace

namespace eka::cleanup {

StopSignalsHeld::StopSignalsHeld(bool active) : active_(active), previous_()
{
    if (!active_)
        return;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    const int saved = errno;
    active_ = pthread_sigmask(SIG_BLOCK, &stop, &previous_) == 0;
    errno = saved;
}

StopSignalsHeld::~StopSignalsHeld()
{
    if (!active_)
        return;
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
}

void created_queue(const char *name) { note(queues, name); }
void removed_queue(const char *name) { forget(queues, name); }
void created_channel(const char *path) { note(channels, path); }
void removed_channel(const char *path) { forget(channels, path); }
void created_file(const char *path) { note(files, path); }
void removed_file(const char *path) { forget(files, path); }

void remove_created() noexcept
{
    const int saved = errno;
    const pid_t self = getpid();
    // mq_unlink is a plain system call on Linux, as safe here as unlink.
    for (Entry<kNameBuf> &e : queues)
        if (e.owner.load(std::memory_order_acquire) == self)
            mq_unlink(e.name);
    for (Entry<kNameBuf> &e : channels)
        if (e.owner.load(std::memory_order_acquire) == self)
            unlink(e.name);
    for (Entry<kPathBuf> &e : files)
        if (e.owner.load(std::memory_order_acquire) == self)
            unlink(e.name);
    errno = saved;
}

} // namespace eka::cleanup
