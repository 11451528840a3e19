/*
 * Runs the simulator as one single-threaded poll loop around an Agent. Daemon::start claims the
 * state directory by locking sim.pid, then creates the POSIX message queue, the journal, the
 * control socket, a signalfd and, optionally, a pidfd for a watched process, and last builds the
 * Agent and the optional web console. serve feeds queue messages, due timers, console commands and
 * control requests to the agent, and answers pending waits from the journal. release tears the
 * setup down. run_agent wraps this, optionally forking a daemon that reports "ok" or its error to
 * the parent through a pipe.
 */
#include "daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mqueue.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "console/console.h"
#include "control.h"
#include "io.h"
#include "journal.h"

namespace sim {

namespace {

// Owns every descriptor the simulator opens. The destructor calls release, which resets each field
// it frees, so an early false from start still closes what was opened and removes the queue,
// socket and pid file.
class Daemon {
public:
    explicit Daemon(RunOptions opts) : opts_(std::move(opts)) {}
    ~Daemon() { release(); }

    // Creates the queue, the journal, the control socket; false with a
    // one-line reason when the simulator cannot run.
    bool start(std::string *err);
    void serve();

private:
    void receive_messages();
    void accept_connections();
    void serve_connection(ControlConnection &c);
    void settle_waits();
    int poll_timeout() const;
    void release();
    // The web console: started last, fed with the state at most every
    // kConsoleEveryMs while anything changes, its commands run here.
    bool start_console(std::string *err);
    void publish_console(bool changed);
    // Full state snapshots go to the console at most every 100 ms, and buffered journal lines at
    // most every 20 ms.
    static constexpr std::int64_t kConsoleEveryMs = 100;
    static constexpr std::int64_t kConsoleLinesEveryMs = 20;
    bool lock_pid_file(bool *left_behind, std::string *err);

    RunOptions opts_;
    Journal journal_;
    // Empty until the end of start, because the agent is built from the opened journal and the
    // options whose directories start fills in.
    std::optional<Agent> agent_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    int watch_fd_ = -1;
    std::string socket_path_;
    std::string pid_path_;
    int pid_fd_ = -1; // holds the lock while the simulator lives
    // Set when a dead simulator's queue was unlinked and made anew; serve logs it.
    bool took_over_ = false;
    std::list<ControlConnection> connections_;
    // Connections that asked to stop; they are answered only after release, when serve ends.
    std::list<ControlConnection> stop_requests_;
    bool stopping_ = false;
    std::unique_ptr<Console> console_;
    bool console_dirty_ = false;
    std::int64_t console_due_ms_ = 0;
    std::int64_t console_lines_due_ms_ = 0;
};

bool Daemon::start(std::string *err)
{
    std::string &state = opts_.state_dir;
    // Missing directories default to subdirectories of the state directory.
    if (opts_.agent.cloud_dir.empty())
        opts_.agent.cloud_dir = state + "/cloud";
    if (opts_.agent.received_dir.empty())
        opts_.agent.received_dir = state + "/received";
    if (!make_dirs(state, err) || !make_dirs(opts_.agent.cloud_dir, err) ||
        !make_dirs(opts_.agent.received_dir, err))
        return false;

    // A living simulator holds an exclusive lock on its pid file; the lock
    // guards the queue, the control socket and the pid file together. A pid
    // file left behind unlocked is a simulator that died: its queue is
    // taken over (removed and made anew, so that its clients see that
    // their agent was replaced).
    bool left_behind = false;
    // The lock comes before the queue, because it decides whether an existing queue may be
    // removed.
    if (!lock_pid_file(&left_behind, err))
        return false;
    if (left_behind) // a dead simulator's console address, token included
        unlink((state + "/console.url").c_str());
    mq_attr attr{};
    attr.mq_maxmsg = kAgentQueueMaxMsg;
    attr.mq_msgsize = kMsgSize;
    // O_EXCL makes an existing queue an error. Only when the pid file was left behind unlocked is
    // that queue unlinked and the open tried once more; otherwise it is reported as a running
    // agent.
    const int qflags = O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC;
    queue_ = mq_open(kAgentQueueName, qflags, 0666, &attr);
    if (queue_ == static_cast<mqd_t>(-1) && errno == EEXIST && left_behind) {
        mq_unlink(kAgentQueueName);
        took_over_ = true;
        queue_ = mq_open(kAgentQueueName, qflags, 0666, &attr);
    }
    if (queue_ == static_cast<mqd_t>(-1)) {
        if (errno == EEXIST)
            *err = std::string("the agent queue ") + kAgentQueueName + " already exists (is an agent running?)";
        else
            *err = std::string("cannot create the agent queue ") + kAgentQueueName + ": " + std::strerror(errno);
        return false;
    }
    fchmod(queue_, 0666); // clients of any user open it read-write; the umask must not narrow that

    // The journal defaults to journal.jsonl in the state directory.
    if (!journal_.open(opts_.journal.empty() ? state + "/journal.jsonl" : opts_.journal, err))
        return false;
    socket_path_ = control_socket_path(state);
    if ((listen_fd_ = control_listen(socket_path_, err)) < 0) {
        // Clearing the path keeps release from unlinking a socket this process did not bind.
        socket_path_.clear();
        return false;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    // The signals must be blocked for signalfd to receive them instead of their default action
    // ending the process. SIGPIPE is ignored outright.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) {
        *err = std::string("cannot watch for signals: ") + std::strerror(errno);
        return false;
    }
    if (opts_.watch_pid > 0) {
        // pidfd_open is called through syscall; the descriptor turns readable when the watched
        // process exits, which serve takes as a reason to stop.
        watch_fd_ = static_cast<int>(syscall(SYS_pidfd_open, opts_.watch_pid, 0));
        if (watch_fd_ < 0) {
            *err = "cannot watch process " + std::to_string(opts_.watch_pid) + ": " + std::strerror(errno);
            return false;
        }
    }
    const std::string pid_text = std::to_string(static_cast<long>(getpid())) + "\n";
    // Truncating first keeps a longer pid from an earlier run from leaving trailing digits. A
    // failure here is only logged.
    if (ftruncate(pid_fd_, 0) != 0 ||
        pwrite(pid_fd_, pid_text.data(), pid_text.size(), 0) != static_cast<ssize_t>(pid_text.size()))
        log_line("cannot write %s: %s", pid_path_.c_str(), std::strerror(errno));
    agent_.emplace(opts_.agent, journal_);
    // The console is started last; if it fails, start returns false and the destructor undoes the
    // rest.
    return opts_.console.empty() || start_console(err);
}

bool Daemon::start_console(std::string *err)
{
    console_ = Console::start({opts_.console, opts_.state_dir, opts_.agent.cloud_dir}, err);
    if (!console_)
        return false;
    // Each journal line is forwarded to the console; release removes this observer before
    // destroying the console.
    journal_.set_observer([this](std::string &&line) { console_->journal_line(std::move(line)); });
    return true;
}

void Daemon::publish_console(bool changed)
{
    // The dirty flag accumulates, so a change made while no reader wants the state is published
    // once one does.
    console_dirty_ = console_dirty_ || changed;
    std::int64_t now = now_ms();
    // Lines are flushed at most every 20 ms: a flush at 1000 ms allows the next one from 1020 ms
    // on.
    if (console_->lines_waiting() && now >= console_lines_due_ms_) {
        console_->flush_lines();
        console_lines_due_ms_ = now + kConsoleLinesEveryMs;
    }
    // Built only while someone reads it, and at once for a reader who waits.
    if (console_->state_stale() || (console_dirty_ && console_->state_wanted() && now >= console_due_ms_)) {
        console_->publish_state(agent_->state_json());
        console_dirty_ = false;
        console_due_ms_ = now + kConsoleEveryMs;
    }
}

bool Daemon::lock_pid_file(bool *left_behind, std::string *err)
{
    const std::string path = opts_.state_dir + "/sim.pid";
    // Up to ten tries, for races with other simulators creating or removing the file.
    for (int attempt = 0; attempt < 10; ++attempt) {
        bool existed = true;
        // O_NOFOLLOW refuses a symbolic link at the pid path.
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            existed = false;
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST)
                continue; // made meanwhile by another simulator
        }
        if (fd < 0) {
            *err = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        // A nonblocking lock fails at once with EWOULDBLOCK while a living simulator holds it, and
        // that is reported as a running agent.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            close(fd);
            if (e == EWOULDBLOCK)
                *err = std::string("the agent queue ") + kAgentQueueName +
                       " already exists (is an agent running?)";
            else
                *err = "cannot lock " + path + ": " + std::strerror(e);
            return false;
        }
        // The file may have been removed (by the simulator that held it)
        // between the open and the lock: only the file the path names counts.
        struct stat held{}, named{};
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            pid_fd_ = fd;
            pid_path_ = path;
            *left_behind = existed;
            return true;
        }
        // The locked file is no longer the one the path names, so the open is tried again.
        close(fd);
    }
    *err = "cannot lock " + path + ": it keeps changing";
    return false;
}

void Daemon::release()
{
    if (console_) {
        console_->flush_lines();
        console_->stop(); // ends the event streams
        journal_.set_observer(nullptr);
        console_.reset();
    }
    if (queue_ != static_cast<mqd_t>(-1)) {
        mq_close(queue_);
        // The queue name is removed, so clients opening it by name find no agent.
        mq_unlink(kAgentQueueName);
        queue_ = static_cast<mqd_t>(-1);
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
    if (!socket_path_.empty()) {
        unlink(socket_path_.c_str());
        socket_path_.clear();
    }
    // The pid file goes before its lock: a simulator that starts now makes
    // a new one.
    if (!pid_path_.empty()) {
        unlink(pid_path_.c_str());
        pid_path_.clear();
    }
    if (pid_fd_ >= 0) {
        close(pid_fd_);
        pid_fd_ = -1;
    }
    // Connections are closed here without an answer; serve tells waiting clients before it calls
    // release.
    for (auto &c : connections_)
        close(c.fd);
    connections_.clear();
    if (signal_fd_ >= 0)
        close(signal_fd_);
    if (watch_fd_ >= 0)
        close(watch_fd_);
    signal_fd_ = watch_fd_ = -1;
}

void Daemon::receive_messages()
{
    Msg msg;
    for (;;) {
        // Cleared for every message, so bytes past n are zero rather than left from a longer
        // earlier message.
        msg.fill(0);
        ssize_t n = mq_receive(queue_, reinterpret_cast<char *>(msg.data()), msg.size(), nullptr);
        if (n < 0) {
            // On the nonblocking queue, EAGAIN means the queue is drained. An interrupted receive
            // is retried, and any other error is logged and ends the drain.
            if (errno != EAGAIN && errno != EINTR)
                log_line("cannot receive on the agent queue: %s", std::strerror(errno));
            if (errno != EINTR)
                return;
            continue;
        }
        agent_->on_message(msg, static_cast<std::size_t>(n));
    }
}

void Daemon::accept_connections()
{
    for (;;) {
        // Accepts every pending connection and stops at the first failure, normally EAGAIN on the
        // nonblocking listener.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        connections_.push_back(ControlConnection{fd, {}, false, std::nullopt, 1, 0});
    }
}

void Daemon::serve_connection(ControlConnection &c)
{
    CommandReply r = agent_->command(c.words());
    // A stop is not answered here: serve sees stopping_ and moves the connection to
    // stop_requests_.
    if (r.stop) {
        stopping_ = true;
        return;
    }
    // A wait leaves the connection open without an answer until settle_waits finds enough matches
    // or the deadline passes.
    if (r.wait_for) {
        c.wait_for = r.wait_for;
        c.wait_count = r.wait_count;
        c.wait_deadline_ms = r.wait_deadline_ms;
        return;
    }
    c.send_answer(r.ok, r.text);
}

void Daemon::settle_waits()
{
    std::int64_t now = now_ms();
    for (auto it = connections_.begin(); it != connections_.end();) {
        ControlConnection &c = *it;
        bool done = false;
        if (c.wait_for) {
            // Counts the journal lines containing the text. With wait_count 3 and 2 matches it
            // keeps waiting, and the answer it sends is the count.
            std::size_t n = journal_.count_containing(*c.wait_for);
            if (n >= c.wait_count) {
                c.send_answer(true, std::to_string(n));
                done = true;
            } else if (now >= c.wait_deadline_ms) {
                c.send_answer(false, "timed out waiting for \"" + *c.wait_for + "\"");
                done = true;
            }
        }
        if (done) {
            close(c.fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

int Daemon::poll_timeout() const
{
    std::optional<std::int64_t> next = agent_->next_timer_ms();
    for (const auto &c : connections_)
        if (c.wait_for && (!next || c.wait_deadline_ms < *next))
            next = c.wait_deadline_ms;
    // The console deadline counts only when publish_console would actually publish at it.
    if (console_ && console_dirty_ && console_->state_wanted() && (!next || console_due_ms_ < *next))
        next = console_due_ms_;
    if (console_ && console_->lines_waiting() && (!next || console_lines_due_ms_ < *next))
        next = console_lines_due_ms_;
    if (!next)
        return -1;
    std::int64_t left = *next - now_ms();
    // The wait is clamped to 0..60000 ms: a deadline 250 ms away gives 250, one already past gives
    // 0, and no deadline gives -1, which blocks until an event.
    return left < 0 ? 0 : static_cast<int>(left > 60000 ? 60000 : left);
}

void Daemon::serve()
{
    if (took_over_)
        log_line("took over %s from a simulator that died", kAgentQueueName);
    log_line("serving %s (pid %ld)", kAgentQueueName, static_cast<long>(getpid()));
    while (!stopping_) {
        // Slots 0 to 4 are fixed: signals, queue, listener, watched process and console. poll
        // ignores the negative descriptors used when there is no watch or no console.
        std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0}, {queue_, POLLIN, 0}, {listen_fd_, POLLIN, 0},
                                   {watch_fd_, POLLIN, 0}, {console_ ? console_->wake_fd() : -1, POLLIN, 0}};
        for (const auto &c : connections_)
            fds.push_back({c.fd, static_cast<short>(c.complete ? 0 : POLLIN), 0});
        int n = poll(fds.data(), fds.size(), poll_timeout());
        if (n < 0 && errno != EINTR) {
            log_line("poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd_, &info, sizeof info) > 0)
                log_line("stopping on signal %u", info.ssi_signo);
            stopping_ = true;
        }
        if (watch_fd_ >= 0 && (fds[3].revents & POLLIN)) {
            log_line("stopping: process %ld has ended", static_cast<long>(opts_.watch_pid));
            stopping_ = true;
        }
        if (fds[1].revents & POLLIN)
            receive_messages();
        // Taken before the timers run, so publish_console can count a due timer as a change.
        std::optional<std::int64_t> timer = agent_->next_timer_ms();
        agent_->run_due_timers(now_ms());
        if (console_ && (fds[4].revents & POLLIN))
            console_->run_commands(
                [this](const std::vector<std::string> &words) {
                    CommandReply r = agent_->command(words);
                    stopping_ = stopping_ || r.stop;
                    return r;
                },
                [this] { return agent_->state_json(); });
        if (fds[2].revents & POLLIN)
            accept_connections();
        std::size_t i = 5;
        // i follows connections_ from slot 5. Connections accepted in this round lie past
        // fds.size() and get no events until the next poll.
        for (auto it = connections_.begin(); it != connections_.end(); ++i) {
            ControlConnection &c = *it;
            short revents = i < fds.size() ? fds[i].revents : 0;
            bool drop = false;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!c.read_more()) {
                    drop = true;
                } else if (c.complete) {
                    serve_connection(c);
                    if (stopping_) {
                        // it++ advances before splice moves the node, so the loop continues on a
                        // valid iterator while the connection stays open.
                        stop_requests_.splice(stop_requests_.end(), connections_, it++);
                        continue;
                    }
                    // A served connection is closed unless it is waiting.
                    drop = !c.wait_for;
                }
            }
            if (drop) {
                close(c.fd);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        // Runs after this round's messages and requests, so a wait they satisfy is answered at
        // once.
        settle_waits();
        if (console_)
            publish_console(n > 0 || (timer && *timer <= now_ms()));
    }
    for (auto &c : connections_)
        if (c.wait_for)
            c.send_answer(false, "the simulator stopped");
    release();
    log_line("stopped; %s removed", kAgentQueueName);
    // Answer `stop` only now, so that its caller sees the queue gone.
    for (auto &c : stop_requests_) {
        c.send_answer(true, "stopped");
        close(c.fd);
    }
}

} // namespace

int run_agent(RunOptions opts)
{
    // In daemon mode, ready is the child's write end of the pipe to the parent; it is -1 in the
    // foreground.
    int ready = -1;
    if (opts.daemon) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "eka-agentsim: %s\n", std::strerror(errno));
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "eka-agentsim: cannot fork: %s\n", std::strerror(errno));
            return 1;
        }
        if (pid > 0) {
            // Wait for the daemon's word: "ok", or the reason it gave up.
            close(p[1]);
            std::string said;
            char buf[512];
            ssize_t n;
            // Reads until the child closes its end. A child that exits before writing leaves said
            // empty, which is reported as a failed start.
            while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0)
                    said.append(buf, static_cast<std::size_t>(n));
            close(p[0]);
            if (said == "ok")
                return 0;
            std::fprintf(stderr, "eka-agentsim: %s\n", said.empty() ? "the simulator did not start" : said.c_str());
            return 1;
        }
        close(p[0]);
        ready = p[1];
        // The child starts a new session, away from the caller's terminal, and reads its standard
        // input from /dev/null.
        setsid();
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
    }

    Daemon daemon(opts);
    std::string err;
    if (!daemon.start(&err)) {
        if (ready >= 0) {
            // In daemon mode, the reason goes back through the pipe, and the parent prints it.
            ssize_t ignored = write(ready, err.data(), err.size());
            (void)ignored;
        } else {
            std::fprintf(stderr, "eka-agentsim: %s\n", err.c_str());
        }
        return 1;
    }

    std::string log = opts.log;
    if (log.empty() && opts.daemon)
        log = opts.state_dir + "/sim.log";
    if (!log.empty()) {
        // The log is opened only after start, so start's errors still reach the caller.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) // never keep the caller's output open by accident
            fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            // A daemon lets go of the caller's output, unless it journals there.
            if (opts.daemon && opts.journal != "-")
                dup2(fd, STDOUT_FILENO);
            close(fd);
        }
    }
    if (ready >= 0) {
        // "ok" is sent only after the output is redirected, so the parent exits 0 once the child
        // holds no more of the caller's output.
        ssize_t ignored = write(ready, "ok", 2);
        (void)ignored;
        close(ready);
    }
    daemon.serve();
    return 0;
}

} // namespace sim
