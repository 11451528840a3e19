// Stop signals: a client stopped while it waits (Ctrl-C, kill, timeout(1))
// must not leave its queues and channel behind, and whoever stopped it must
// still see it killed by that signal.
#include <csignal>

#include "platform/cleanup.h"
#include "tool/rudidu.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs with the other stop signals blocked and, by SA_RESETHAND, with the
// default action already back in place: the signal raised again is
// delivered as soon as the handler returns and ends the process.
void on_stop_signal(int signo)
{
    eka::cleanup::remove_created();
    raise(signo);
}

} // namespace

void rudidu_clean_up_on_stop_signals(void)
{
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signo : kStopSignals)
        sigaddset(&action.sa_mask, signo);
    for (int signo : kStopSignals) {
        struct sigaction previous{};
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        if (sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}
