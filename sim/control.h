// The control socket: `eka-agentsim ctl` on one side, the daemon's command
// connections on the other.
//
// A request is the command's words, each ended by a NUL byte; the client
// then shuts down its sending side. The answer is "ok\n" or "error\n"
// followed by the text, and the daemon closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

std::string control_socket_path(const std::string &state_dir);

// Listens on the control socket; a stale socket file is replaced.
int control_listen(const std::string &path, std::string *err);

// One accepted connection, read until the client is done sending.
struct ControlConnection {
    int fd = -1;
    std::string request;
    bool complete = false;
    // A `wait` in progress.
    std::optional<std::string> wait_for;
    std::size_t wait_count = 1;
    std::int64_t wait_deadline_ms = 0;

    // Reads what is available; false when the connection must be dropped.
    bool read_more();
    std::vector<std::string> words() const;
    void send_answer(bool ok, const std::string &text);
};

// `eka-agentsim ctl`: sends the words, prints the answer (ok: stdout,
// error: stderr) and returns the exit status.
int run_ctl(const std::string &state_dir, const std::vector<std::string> &words);

} // namespace sim
