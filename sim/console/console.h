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

    // The agent thread's side.
    void publish_state(std::string json);
    void journal_line(const std::string &line);
    void run_commands(const CommandRunner &run);

    // Ends the event streams, stops serving and removes console.url.
    void stop();

    struct Impl;

private:
    explicit Console(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace sim
