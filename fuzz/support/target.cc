/*
 * Shared helpers around the agent thread: they turn fuzz input into scripted replies, get the
 * library handle once from the well-behaved agent, empty the client queues, and abort the process
 * when a run leaves queues, channels or directory entries behind. A scratch directory is made on
 * first use and removed at exit. Between Shell::enter and Shell::leave, this process's own
 * system() returns the status given to enter instead of starting a shell.
 */
#include "support/target.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mqueue.h>
#include <string>
#include <sys/mman.h>
#include <ctime>
#include <unistd.h>

#include "eka_platform.h"
#include "voza.h"

#if RUDIDU_FUZZ_SANITIZER_REPORT
#include <sanitizer/common_interface_defs.h>
#endif

namespace fuzz {

using namespace eka::wire;

namespace {

// Read by system() below; set by Shell::enter and cleared by Shell::leave.
bool in_target = false;
int shell_status = 0;

// Empty until scratch_dir() first makes the directory, which is how remove_scratch knows there is
// nothing to remove.
std::string scratch;

void remove_tree(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            const std::string path = dir + "/" + e->d_name;
            // Unlinking a directory fails with EISDIR or EPERM depending on the system; such an
            // entry is emptied and removed recursively, and other failures are passed over.
            if (unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM))
                remove_tree(path);
        }
        closedir(d);
    }
    // Fails without notice when something inside could not be removed.
    rmdir(dir.c_str());
}

void remove_scratch()
{
    if (!scratch.empty())
        remove_tree(scratch);
}

} // namespace

void add_replies(Script &script, Input &in, int keep)
{
    bool added = false;
    // keep holds back reply slots: with keep 1, at most 3 of the 4 replies come from the input.
    // Each reply takes up to kMsgSize of the bytes left, so the last one may be short.
    while (in.left() > 0 && script.reply_count < Script::kMaxReplies - keep) {
        const uint8_t *bytes;
        const std::size_t n = in.take(kMsgSize, &bytes);
        script.add_reply(bytes, n);
        added = true;
    }
    // With no input left, one zero-length reply is added instead.
    if (!added)
        script.add_reply(nullptr, 0);
}

void Shell::enter(int status)
{
    shell_status = status;
    in_target = true;
}

void Shell::leave() { in_target = false; }

QueueNames queue_names(const agent_handle *handle)
{
    QueueNames names{};
    // Only named slots are copied, packed from index 0, so count is the number of named slots.
    if (handle != nullptr)
        for (const queue_slot &slot : handle->slots)
            if (slot.name[0] != '\0')
                std::memcpy(names.names[names.count++], slot.name, sizeof slot.name);
    return names;
}

namespace {

void expect_no_queue(const char *name)
{
    const mqd_t q = mq_open(name, O_RDONLY);
    if (q != static_cast<mqd_t>(-1)) {
        std::fprintf(stderr, "fuzz: queue %s left behind\n", name);
        std::abort();
    }
}

} // namespace

void expect_released(const QueueNames &held)
{
    for (int i = 0; i < held.count; ++i)
        expect_no_queue(held.names[i]);
    // Client queues of every slot, with the numbers the agent hands out.
    static const int32_t numbers[] = {0, 7};
    for (uint32_t slot = 0; slot < EKA_SLOT_COUNT; ++slot) {
        for (int32_t number : numbers) {
            char name[kQueueNameBuf];
            // Names that eka_get_q_name cannot build are skipped.
            if (eka_get_q_name(name, sizeof name, slot, number) != nullptr)
                expect_no_queue(name);
        }
    }
}

void expect_no_channels(const char *const *names, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        char path[kChannelPathBuf];
        if (eka_get_channel_name(path, sizeof path, kChannelDir, 0, names[i]) == nullptr)
            continue;
        // Any file at the channel's path, of whatever kind, counts as left behind.
        if (access(path, F_OK) == 0) {
            std::fprintf(stderr, "fuzz: channel %s left behind\n", path);
            std::abort();
        }
    }
}

void expect_empty_dir(const char *path)
{
    DIR *d = opendir(path);
    // A directory that does not exist counts as empty.
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            std::fprintf(stderr, "fuzz: %s/%s left behind\n", path, e->d_name);
            std::abort();
        }
    }
    closedir(d);
}

namespace {

// Everything written to standard output and error while f runs (the
// library's diagnostics go to standard output, the command layer's to
// standard error); libFuzzer's -close_fd_mask may have sent both to
// /dev/null. errno as f left it goes to *error.
template <typename F>
std::string output_of(F &&f, int *error)
{
    // Flushing before the swap keeps earlier buffered output out of the capture; the flush after f
    // keeps f's own output in it.
    std::fflush(stdout);
    std::fflush(stderr);
    const int capture = memfd_create("fuzz-output", MFD_CLOEXEC);
    const int saved_out = dup(1), saved_err = dup(2);
    // When memfd_create fails, f writes to the usual descriptors and the returned text is empty.
    if (capture >= 0) {
        dup2(capture, 1);
        dup2(capture, 2);
    }
    // Cleared so that *error shows only what f set.
    errno = 0;
    f();
    *error = errno;
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    if (capture >= 0) {
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        // pread from offset 0, since f's writes left the file offset at the end.
        while ((n = pread(capture, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        close(capture);
    }
    close(saved_out);
    close(saved_err);
    return text;
}

} // namespace

agent_handle *handle()
{
    // voza_init runs only while there is no handle; later calls reuse the same one.
    if (voza_get_handle() != nullptr)
        return voza_get_handle();
    int rc = 0;
    int error = 0;
    const std::string said = output_of([&] { rc = voza_init(); }, &error);
    if (rc != 0) {
        char message[8192];
        std::snprintf(message, sizeof message,
                      "fuzz: no handle from the well-behaved agent: result %d, errno %d (%s); "
                      "the library said:\n%s",
                      rc, error, std::strerror(error), said.c_str());
        std::fputs(message, stderr);
        std::fflush(stderr);
#if RUDIDU_FUZZ_SANITIZER_REPORT
        // Under -close_fd_mask only the sanitizers' report reaches the log.
        __sanitizer_report_error_summary(message);
#endif
        std::abort();
    }
    return voza_get_handle();
}

void drain(const agent_handle *handle)
{
    if (handle == nullptr)
        return;
    // mq_timedreceive takes an absolute time; the epoch is already past, so each receive returns
    // at once when the queue is empty.
    const timespec expired{0, 0};
    for (const queue_slot &slot : handle->slots) {
        // -1 marks a slot with no open queue.
        if (slot.queue == -1)
            continue;
        char msg[kMsgSize];
        while (mq_timedreceive(static_cast<mqd_t>(slot.queue), msg, sizeof msg, nullptr,
                               &expired) >= 0) {
        }
    }
}

const char *scratch_dir()
{
    if (scratch.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        // TMPDIR is used when set and non-empty, /tmp otherwise.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rudidu-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("fuzz: mkdtemp");
            std::exit(1);
        }
        scratch = pattern;
        // Registered once, since only the first call gets here.
        std::atexit(remove_scratch);
    }
    return scratch.c_str();
}

} // namespace fuzz

// The command layer runs command lines through system(). Inside a target
// no shell is started: the fuzzer must not run what it makes up, and a
// process per input would be far too slow.
extern "C" int system(const char *command)
{
    if (!fuzz::in_target) {
        using system_fn = int (*)(const char *);
        // RTLD_NEXT finds the next system() in search order, normally the C library's; looked up
        // once, -1 when none is found.
        static const auto real = reinterpret_cast<system_fn>(dlsym(RTLD_NEXT, "system"));
        return real != nullptr ? real(command) : -1;
    }
    if (command == nullptr)
        return 1; // a shell is available
    // Read the whole line, as a shell would.
    volatile std::size_t length = std::strlen(command);
    (void)length;
    return fuzz::shell_status;
}
