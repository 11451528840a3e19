/*
 * Implements both ends of a request/answer exchange over a Unix stream socket. The daemon side
 * gets a nonblocking listening socket from control_listen. Each accepted ControlConnection gathers
 * bytes with read_more until the peer shuts down its side, splits them into words and replies once
 * with send_answer. The client side, run_ctl, connects, sends the NUL-ended words, half-closes,
 * reads until end of file and turns the answer's first line into an exit status. fill_address and
 * write_all serve both sides.
 */
#include "control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

// Bound on a buffered request: read_more asks for the connection to be dropped once the request
// grows past 64 KiB.
constexpr std::size_t kMaxRequest = 64 * 1024;

bool fill_address(const std::string &path, sockaddr_un *addr, std::string *err)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path whose length equals sizeof sun_path
    // is already refused.
    if (path.size() >= sizeof addr->sun_path) {
        *err = "control socket path too long: " + path;
        return false;
    }
    // Copies the terminator too; together with the memset, every byte after the path stays zero.
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a peer that has gone away show up as an error return rather than a
        // SIGPIPE.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // On a nonblocking socket with a full send buffer, waits up to one second for room, then
        // gives up with false.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0)
                return false;
            continue;
        }
        // A zero-byte send counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Both the daemon and run_ctl derive the path here from the state directory, so they meet on the
// same socket.
std::string control_socket_path(const std::string &state_dir)
{
    return state_dir + "/ctl.sock";
}

int control_listen(const std::string &path, std::string *err)
{
    sockaddr_un addr;
    if (!fill_address(path, &addr, err))
        return -1;
    // Nonblocking, so the daemon's accept loop returns once no connection is pending.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("cannot make the control socket: ") + std::strerror(errno);
        return -1;
    }
    // The agent queue was created exclusively before this, so no other
    // simulator owns a socket here: a leftover file is stale.
    struct stat st{};
    // Only a socket file is removed; any other kind of file at the path is kept, and bind then
    // fails with an error.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        *err = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool ControlConnection::read_more()
{
    char buf[4096];
    for (;;) {
        // Drains everything available in one call, returning only on EAGAIN, end of file, a hard
        // error or an oversized request.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means nothing more for now, so the connection is kept; any other error drops it.
        if (n < 0)
            return errno == EAGAIN;
        // End of file means the client shut down its sending side, so the request is whole.
        if (n == 0) {
            complete = true;
            return true;
        }
        request.append(buf, static_cast<std::size_t>(n));
        if (request.size() > kMaxRequest)
            return false;
    }
}

std::vector<std::string> ControlConnection::words() const
{
    std::vector<std::string> w;
    std::size_t start = 0, nul;
    // Only NUL-ended words count: "a\0bb\0c" yields {"a", "bb"}, and the trailing "c" is ignored.
    while ((nul = request.find('\0', start)) != std::string::npos) {
        w.push_back(request.substr(start, nul - start));
        start = nul + 1;
    }
    return w;
}

void ControlConnection::send_answer(bool ok, const std::string &text)
{
    // The status line ends in a newline; the text after it is sent unterminated.
    std::string answer = (ok ? "ok\n" : "error\n") + text;
    // A failed send is not reported; the client then just sees no valid answer.
    write_all(fd, answer.data(), answer.size());
}

int run_ctl(const std::string &state_dir, const std::vector<std::string> &words)
{
    std::string path = control_socket_path(state_dir), err;
    sockaddr_un addr;
    if (!fill_address(path, &addr, &err)) {
        std::fprintf(stderr, "eka-agentsim: %s\n", err.c_str());
        return 1;
    }
    // Unlike the daemon's sockets, this one blocks, so write_all never meets EAGAIN here.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "eka-agentsim: no simulator answers on %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    std::string request;
    for (const auto &w : words) {
        request += w;
        request += '\0';
    }
    std::string answer;
    // The half-close is what lets the daemon's read_more see end of file and mark the request
    // complete; without it the daemon would keep waiting.
    if (write_all(fd, request.data(), request.size()) && shutdown(fd, SHUT_WR) == 0) {
        char buf[4096];
        ssize_t n;
        // Reads until the daemon closes the connection after answering, retrying reads interrupted
        // by a signal.
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // An empty or truncated answer matches neither prefix and is reported as no answer.
    bool ok = answer.compare(0, 3, "ok\n") == 0;
    bool error = answer.compare(0, 6, "error\n") == 0;
    if (!ok && !error) {
        std::fprintf(stderr, "eka-agentsim: the simulator gave no answer\n");
        return 1;
    }
    // For example, "ok\n42" prints "42" on stdout and returns 0, while "error\nbad" prints
    // "eka-agentsim: bad" on stderr and returns 1.
    std::string text = answer.substr(ok ? 3 : 6);
    if (!text.empty())
        std::fprintf(ok ? stdout : stderr, "%s%s\n", error ? "eka-agentsim: " : "", text.c_str());
    return ok ? 0 : 1;
}

} // namespace sim
