// The console when the build found no HTTP server library: `run --console`
// says so and the simulator does not start.
#include "console/console.h"

namespace sim {

struct Console::Impl {};

std::unique_ptr<Console> Console::start(const ConsoleOptions &, std::string *err)
{
    *err = "--console: this eka-agentsim was built without the web console (it needs libmicrohttpd-dev at build time)";
    return nullptr;
}

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Console::~Console() = default;
int Console::wake_fd() const { return -1; }
bool Console::state_wanted() const { return false; }
bool Console::state_stale() const { return false; }
void Console::publish_state(std::string) {}
void Console::journal_line(std::string &&) {}
bool Console::lines_waiting() const { return false; }
void Console::flush_lines() {}
void Console::run_commands(const CommandRunner &, const std::function<std::string()> &) {}
void Console::stop() {}

} // namespace sim
