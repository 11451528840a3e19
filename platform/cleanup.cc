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

// Whether the stop signals remove what is in the record: off until the
// front end asks; the handlers are put in place when the first thing is
// made, so a run that makes nothing never pays for them. Not zero at the
// start: the switch is then initialised data, on a page that the loader
// has written already, and setting it costs a short command no page fault.
enum StopHandlers : int { kOff = 1, kWanted, kInstalled };
constinit std::atomic<int> stop_handlers{kOff};

// One object, so that its parts keep this order in memory: what a short
// command touches (its queue's entry) comes first, and the large table for
// copies, seldom used, last. Zero from the start,
// with no code at start-up: a dynamic initialiser would touch (and fault
// in) every page of it in every process.
struct Record {
    Entry<kNameBuf> queues[kEntries];
    Entry<kNameBuf> channels[kEntries];
    Entry<kPathBuf> files[kFileEntries];
};
constinit Record record{};
auto &queues = record.queues;
auto &channels = record.channels;
auto &files = record.files;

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
    // Any owner will do: names carry their creator's id, and a forked
    // child that forgets its parent's entry changes only its own copy.
    for (Entry<Size> &e : table)
        if (e.owner.load(std::memory_order_acquire) > 0 && std::strcmp(e.name, name) == 0) {
            e.owner.store(kFree, std::memory_order_release);
            return;
        }
}

void stop_set(sigset_t &set)
{
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
}

// Runs with the other stop signals blocked and, by SA_RESETHAND, with the
// default action already back in place: the signal raised again is
// delivered as soon as the handler returns and ends the process.
void on_stop_signal(int signo)
{
    eka::cleanup::remove_created();
    raise(signo);
}

// Called with the stop signals held, so none is delivered between setting
// the handler and putting back a disposition the caller chose to ignore
// (nohup, a background job): one call per signal instead of a look first.
void install_stop_handlers(const sigset_t &stop)
{
    int wanted = kWanted;
    if (!stop_handlers.compare_exchange_strong(wanted, kInstalled))
        return;
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = stop;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous{};
        if (sigaction(signo, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
            sigaction(signo, &previous, nullptr);
    }
}

} // namespace

namespace eka::cleanup {

void remove_on_stop_signals() { stop_handlers.store(kWanted); }

StopSignalsHeld::StopSignalsHeld(bool active) : active_(active), previous_()
{
    if (!active_)
        return;
    sigset_t stop;
    stop_set(stop);
    // pthread_sigmask returns its error and leaves errno alone.
    active_ = pthread_sigmask(SIG_BLOCK, &stop, &previous_) == 0;
}

StopSignalsHeld::~StopSignalsHeld()
{
    if (!active_)
        return;
    const int saved = errno;
    // Still held: a signal that came meanwhile waits for the handler.
    if (stop_handlers.load(std::memory_order_relaxed) == kWanted) {
        sigset_t stop;
        stop_set(stop);
        install_stop_handlers(stop);
    }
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
    // Channels before queues: were the process killed in between, what is
    // left still includes a queue, which the next client's sweep looks for.
    for (Entry<kNameBuf> &e : channels)
        if (e.owner.load(std::memory_order_acquire) == self)
            unlink(e.name);
    for (Entry<kNameBuf> &e : queues)
        if (e.owner.load(std::memory_order_acquire) == self)
            mq_unlink(e.name);
    for (Entry<kPathBuf> &e : files)
        if (e.owner.load(std::memory_order_acquire) == self)
            unlink(e.name);
    errno = saved;
}

} // namespace eka::cleanup
