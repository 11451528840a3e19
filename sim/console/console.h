// The simulator's web console: one page and a REST API over HTTP, served
// on threads of its own so that the agent loop never waits for it.
//
// The console does not touch the agent. It answers from the snapshot of the
// state that the agent thread publishes, streams the journal lines it is
// handed, and queues the control commands it is asked for; the agent thread
// runs them between messages (run_commands) and hands back the answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"

namespace sim {

struct ConsoleOptions {
    std::string listen;    // "[ADDR:]PORT"; ADDR defaults to 127.0.0.1, port 0 picks a free one
    std::string state_dir; // console.url is written here
    std::string cloud_dir; // files offered for download are written here
};

// Runs one control command (its words) on the agent thread.
using CommandRunner = std::function<CommandReply(const std::vector<std::string> &words)>;

class Console {
public:
    // Listens, prints "console: URL" on standard output and writes the URL
    // to STATE/console.url. nullptr and a one-line reason when it cannot,
    // which includes a simulator built without the console.
    static std::unique_ptr<Console> start(const ConsoleOptions &opts, std::string *err);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Readable while commands wait for run_commands().
    int wake_fd() const;

    // The agent thread's side. Journal lines are collected without a lock
    // and handed to the event streams in one go by flush_lines(), so that a
    // busy agent does not wake the streams for every message.
    // The state is wanted while someone asked for it in the last seconds;
    // a request after a quiet spell waits for a fresh one (state_stale).
    bool state_wanted() const;
    bool state_stale() const;
    void publish_state(std::string json);
    void journal_line(std::string &&line);
    bool lines_waiting() const;
    void flush_lines();
    // Runs the waiting commands; `state` gives the state after them, which
    // is published before they are answered, so that a client that reads
    // the state after its command sees the command's effect.
    void run_commands(const CommandRunner &run, const std::function<std::string()> &state);

    // Ends the event streams, stops serving and removes console.url.
    void stop();

    struct Impl;

private:
    explicit Console(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace sim
