// eka-agentsim: a stand-in for the device-management agent daemon.
//
//   eka-agentsim run [options]              serve the agent queue
//   eka-agentsim ctl [--state-dir DIR] CMD  steer a running simulator
//   eka-agentsim help
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "daemon.h"
#include "io.h"

namespace {

// The usage text ends on the "ctl commands" heading. `main` prints the command list itself right
// after it, taken from the agent.
constexpr const char *kUsage =
    "usage: eka-agentsim run [options]\n"
    "       eka-agentsim ctl [--state-dir DIR] COMMAND [ARGS...]\n"
    "       eka-agentsim help\n"
    "\n"
    "run: create the agent queue /duv_ovo_d and answer clients until stopped\n"
    "(ctl stop, SIGINT or SIGTERM), which removes the queue.\n"
    "  --daemon               run in the background; return once ready\n"
    "  --state-dir DIR        control socket, journal, pid, cloud (default /var/eka/sim)\n"
    "  --journal FILE|-       one JSON line per received message (default DIR/journal.jsonl)\n"
    "  --log FILE             the simulator's own log (default stderr; DIR/sim.log as a daemon)\n"
    "  --cloud-dir DIR        files in the cloud (default STATE/cloud)\n"
    "  --received-dir DIR     where downloads are put (default STATE/received)\n"
    "  --status-text TEXT     the agent's status text\n"
    "  --status-result N      the result of a status request\n"
    "  --status-unterminated  fill the whole status text field, without NUL\n"
    "  --auto-change SECONDS  deliver every subscribed item's last value after SECONDS\n"
    "  --watch-pid PID        stop when process PID ends\n"
    "  --console [ADDR:]PORT  serve the web console and its REST API (ADDR 127.0.0.1;\n"
    "                         port 0 picks one); prints its URL with the access token\n"
    "\n"
    "ctl commands (REQ: a message type number or name such as APP_STATUS_REQUEST):\n";

// Matches an option in either "--name VALUE" or "--name=VALUE" form. In the first form it advances
// `i` past the value it consumed. For example, "--state-dir=/x" yields "/x" with `i` unchanged. A
// bare "--log" as the last word returns false, so it falls through to the "unknown or incomplete
// option" error.
bool take_value(int argc, char **argv, int &i, std::string_view name, std::string &out)
{
    std::string_view arg = argv[i];
    if (arg == name) {
        if (i + 1 >= argc)
            return false;
        out = argv[++i];
        return true;
    }
    // The character right after the name must be '=', so "--lognow" does not match "--log".
    // "--log=" matches and yields an empty value.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        out = std::string(arg.substr(name.size() + 1));
        return true;
    }
    return false;
}

// Every usage error exits with status 2, after one line on stderr.
int bad_usage(const std::string &why)
{
    std::fprintf(stderr, "eka-agentsim: %s (try: eka-agentsim help)\n", why.c_str());
    return 2;
}

// Scans the words after "run" from index 2 onward. When an option repeats, the later value wins.
// The first bad or unknown word stops parsing with status 2, before the agent starts.
int run_command(int argc, char **argv)
{
    sim::RunOptions opts;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string value;
        if (arg == "--daemon") {
            opts.daemon = true;
        } else if (arg == "--status-unterminated") {
            // Any non-zero fill here makes the agent pad the whole status text field instead of
            // ending it with NUL.
            opts.agent.status_fill = 'x';
        } else if (take_value(argc, argv, i, "--state-dir", value)) {
            opts.state_dir = value;
        } else if (take_value(argc, argv, i, "--console", value)) {
            // Only the "--console=" form can produce an empty value here. A bare trailing
            // "--console" never reaches this branch.
            if (value.empty())
                return bad_usage("--console needs [ADDR:]PORT");
            opts.console = value;
        } else if (take_value(argc, argv, i, "--journal", value)) {
            opts.journal = value;
        } else if (take_value(argc, argv, i, "--log", value)) {
            opts.log = value;
        } else if (take_value(argc, argv, i, "--cloud-dir", value)) {
            opts.agent.cloud_dir = value;
        } else if (take_value(argc, argv, i, "--received-dir", value)) {
            opts.agent.received_dir = value;
        } else if (take_value(argc, argv, i, "--status-text", value)) {
            opts.agent.status_text = value;
        } else if (take_value(argc, argv, i, "--status-result", value)) {
            auto n = sim::parse_int(value);
            if (!n)
                return bad_usage("--status-result needs a number");
            opts.agent.status_result = static_cast<std::int32_t>(*n);
        } else if (take_value(argc, argv, i, "--auto-change", value)) {
            auto s = sim::parse_seconds(value);
            if (!s)
                return bad_usage("--auto-change needs a number of seconds");
            opts.agent.auto_change = *s;
        } else if (take_value(argc, argv, i, "--watch-pid", value)) {
            auto n = sim::parse_int(value);
            // `parse_int` accepts negatives and zero, so values that are not positive are refused
            // here.
            if (!n || *n <= 0)
                return bad_usage("--watch-pid needs a process id");
            opts.watch_pid = static_cast<pid_t>(*n);
        } else {
            return bad_usage("unknown or incomplete option " + std::string(arg));
        }
    }
    // Checked after the loop, so it covers both the default in RunOptions and any value given,
    // including an empty "--state-dir=".
    if (opts.state_dir.empty() || opts.state_dir[0] != '/')
        return bad_usage("--state-dir needs an absolute path");
    return sim::run_agent(opts);
}

// Leading "--state-dir" options are consumed until the first other word. That word and everything
// after it pass to `run_ctl` unchanged, so a later "--state-dir" belongs to the command.
int ctl_command(int argc, char **argv)
{
    // The same default directory that the usage text names for "run".
    std::string state_dir = "/var/eka/sim";
    int i = 2;
    for (; i < argc; ++i) {
        std::string value;
        if (take_value(argc, argv, i, "--state-dir", value))
            state_dir = value;
        else
            break;
    }
    if (i >= argc)
        return bad_usage("ctl needs a command");
    // The command words are copied verbatim; `run_ctl` interprets them.
    std::vector<std::string> words(argv + i, argv + argc);
    return sim::run_ctl(state_dir, words);
}

} // namespace

int main(int argc, char **argv)
{
    // With no arguments `cmd` is empty and ends in "missing command" below.
    std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "run")
        return run_command(argc, argv);
    if (cmd == "ctl")
        return ctl_command(argc, argv);
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, stdout);
        // The command list comes from the daemon's own table.
        sim::Journal journal;
        // An agent with default settings and a fresh Journal is built here only to ask its command
        // table for "help". That keeps this listing the same as what `ctl` accepts.
        sim::Agent agent({}, journal);
        std::printf("%s\n", agent.command({"help"}).text.c_str());
        return 0;
    }
    // Anything other than run, ctl or help is a usage error with status 2.
    return bad_usage(cmd.empty() ? "missing command" : "unknown command " + std::string(cmd));
}
