// Process and system services: signal handlers, detached threads, the
// operating-system description, the process id, no-op semaphores and the
// launcher of the over-the-air update program with its wait.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eka_platform.h"
#include "platform/diagnostic.h"

namespace {

constexpr const char *kUpdateProgram = "/usr/bin/zad-ara";

// Exit status of the update child when the program cannot be started,
// as the shell reports a command that cannot be run.
constexpr int kExecFailedStatus = 127;

// Size of the operating-system description, terminator included.
constexpr int kOsInfoSize = 421;

// Id of the started update program; -1 until one is started, never cleared.
pid_t ota_child = -1;

// Owns an initialised thread attribute object for the length of a call.
class ThreadAttr {
public:
    ThreadAttr() : status_(pthread_attr_init(&attr_)) {}
    ~ThreadAttr()
    {
        if (status_ == 0)
            pthread_attr_destroy(&attr_);
    }
    ThreadAttr(const ThreadAttr &) = delete;
    ThreadAttr &operator=(const ThreadAttr &) = delete;

    int status() const { return status_; }
    pthread_attr_t *get() { return &attr_; }

private:
    pthread_attr_t attr_{};
    int status_;
};

// In the forked child: the lines go straight to standard output, never to
// a diagnostic handler, which belongs to the parent and may need locks
// that only the parent's other threads could release.
[[noreturn]] void run_update_program()
{
    printf("eka_ota_exec :: starting OTA mod\n");
    printf("going to run :  %s\n", kUpdateProgram);
    // A successful exec drops the stdio buffers: write the lines out first.
    fflush(stdout);
    execl(kUpdateProgram, kUpdateProgram, static_cast<char *>(nullptr));
    printf("eka_run_ota_exec: failed to do execl\n");
    fflush(stdout);
    // _exit: the child must not run the caller's exit handlers nor flush
    // the caller's other stdio buffers a second time.
    _exit(kExecFailedStatus);
}

} // namespace

extern "C" {

int eka_setup_signals(eka_signal_handler handler)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: interrupted calls fail with EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // SIGKILL cannot be caught, so this always gives -1.
    return sigaction(SIGKILL, &action, nullptr);
}

int eka_task_create(pthread_t *id, const eka_task_attr *attr, void *(*start)(void *))
{
    if (attr == nullptr || start == nullptr) {
        eka::diagnostic::print("pthread_create: failed [%s]\n", strerror(EINVAL));
        return EKA_ERR_FAILED;
    }
    ThreadAttr thread_attr;
    if (thread_attr.status() != 0) {
        eka::diagnostic::print("pthread_attr_init. [%s] \n", strerror(thread_attr.status()));
        return EKA_ERR_FAILED;
    }
    if (attr->stack_size != 0) {
        const int rc = pthread_attr_setstacksize(thread_attr.get(), attr->stack_size);
        if (rc != 0) {
            eka::diagnostic::print("pthread_attr_setstacksize. [%s] \n", strerror(rc));
            return EKA_ERR_FAILED;
        }
    }
    int rc = pthread_attr_setdetachstate(thread_attr.get(), PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        eka::diagnostic::print("pthread_attr_setdetachstate. [%s] \n", strerror(rc));
        return EKA_ERR_FAILED;
    }
    pthread_t unused;
    rc = pthread_create(id != nullptr ? id : &unused, thread_attr.get(), start, attr->arg);
    if (rc != 0) {
        eka::diagnostic::print("pthread_create: failed [%s]\n", strerror(rc));
        return EKA_ERR_FAILED;
    }
    return EKA_OK;
}

int eka_osinfo_get(char *buf, uint64_t len)
{
    if (len < static_cast<uint64_t>(kOsInfoSize)) {
        eka::diagnostic::print("buffer size is not large enough to contain the OS information. "
               "Try increase the size to %d bytes\n",
               kOsInfoSize);
        return EKA_ERR_FAILED;
    }
    if (buf == nullptr)
        return EKA_ERR_FAILED;
    struct utsname system {};
    if (uname(&system) != 0) {
        eka::diagnostic::print("failed to get OS info. error %s \n", strerror(errno));
        return EKA_ERR_FAILED;
    }
    snprintf(buf, kOsInfoSize, "%s %s  %s %s %s %s %s %s", "system:", system.sysname, "release:",
             system.release, "version:", system.version, "machine:", system.machine);
    return EKA_OK;
}

int64_t eka_get_processid(void)
{
    return static_cast<int64_t>(getpid());
}

int eka_sem_create(void *)
{
    return EKA_OK;
}

int eka_sem_delete(void *)
{
    return EKA_OK;
}

int eka_sem_take(void *)
{
    return EKA_OK;
}

int eka_sem_give(void *)
{
    return EKA_OK;
}

int eka_ota_init(void)
{
    if (ota_child != -1) {
        eka_log(EKA_LOG_WARNING, "eka_ota_init :: OTA update task is already running");
        return EKA_OK;
    }
    // Whatever standard output still holds would otherwise be written by
    // the child as well.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        eka::diagnostic::print("eka_ota_init: unable to fork");
        return EKA_ERR_FAILED;
    }
    if (pid == 0)
        run_update_program();
    ota_child = pid;
    return EKA_OK;
}

int eka_ota_finish(void)
{
    // Before any launch the id is -1, which waits for any child of the
    // process; with no child at all the wait fails.
    int status = 0;
    if (waitpid(ota_child, &status, WUNTRACED) < 0) {
        perror("waitpid");
        return EKA_ERR_FAILED;
    }
    return EKA_OK;
}

} // extern "C"
