// The agent simulator (eka-agentsim) as a test fixture.
//
// AgentSim starts the simulator as a daemon inside the test's own IPC and
// mount namespace (tests/hermetic.sh), so "/duv_ovo_d" and /var/eka belong
// to the test. It drives the daemon through `eka-agentsim ctl` and reads the
// journal: one JSON line per message that the agent received (read them
// with support/journal_json.h), for example
//
//   {"type":"APP_STATUS_REQUEST","msg_type":29,"client_id":1}
//
// Typical use:
//
//   testsupport::AgentSim sim({"--status-text", "all good"});
//   ASSERT_TRUE(sim.ok()) << sim.start_error();
//   auto r = testsupport::run_rudidu({"utils", "show"});
//   EXPECT_EQ(r.out, "\nall good\n");
//   EXPECT_TRUE(sim.wait_journal("APP_REPLY_QUEUE_DELETE_REQUEST"));
//   sim.ctl({"mute", "APP_STATUS_REQUEST"});
//
// Only one simulator can run per namespace (the queue name is fixed); start
// the next one after the previous one is stopped or destroyed.
// Control commands (see `eka-agentsim help`), e.g.:
//   status-text T | status-result N | status-unterminated [C]
//   reply-type REQ TYPE | mute REQ | reset
//   verdict NAME|* accept|N | set ITEM double|bool|string|int VALUE
//   auto ITEM|* SECONDS|off | refuse-subscribe ITEM RESULT ERRNO
//   action APP [ARGS...] | action-raw APP CALLBACK NAME [ARGS...]
//   unregistered APP | refuse-register APP RESULT
//   refuse-file NAME RESULT ERRNO | pending-file NAME | file-source NAME PATH
//   short-record BYTES|off
//   hold-uploads on|off | transfer-accept ID | transfer-refuse ID [RESULT ERRNO]
//   clients | subscriptions | registrations | lines | stop
// REQ is a message type number or its name (APP_STATUS_REQUEST).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace testsupport {

class AgentSim {
public:
    // Starts `eka-agentsim run --daemon --state-dir <fresh dir> --watch-pid
    // <this process>` plus `extra_args`, and returns once the agent queue and
    // the control socket exist (the daemon says so; there is no sleep).
    // On failure ok() is false and start_error() says why.
    explicit AgentSim(std::vector<std::string> extra_args = {});
    // Stops the daemon (its queue is removed) if it still runs.
    ~AgentSim();
    AgentSim(const AgentSim &) = delete;
    AgentSim &operator=(const AgentSim &) = delete;

    bool ok() const { return started_; }
    const std::string &start_error() const { return start_error_; }

    // `eka-agentsim ctl --state-dir <state> <words...>`: status 0 and the
    // daemon's answer on stdout, or status 1 and the reason on stderr.
    ProcessResult ctl(const std::vector<std::string> &words) const;

    // Stops the daemon and waits until it has removed its queue; true when
    // it stopped cleanly. Called by the destructor when still running.
    bool stop();

    // Every journal line written so far (without the newline).
    std::vector<std::string> journal() const;

    // Waits until a journal line satisfies `pred` (or contains `substring`)
    // and returns the first such line; std::nullopt after `timeout_ms`.
    // Waits on the journal file (inotify), never with fixed sleeps.
    std::optional<std::string> wait_journal(const std::function<bool(const std::string &)> &pred,
                                            int timeout_ms = 10000) const;
    std::optional<std::string> wait_journal(std::string_view substring, int timeout_ms = 10000) const;
    // Waits until at least `count` lines satisfy `pred`; returns them all.
    std::optional<std::vector<std::string>> wait_journal_count(
        const std::function<bool(const std::string &)> &pred, std::size_t count,
        int timeout_ms = 10000) const;

    const std::string &state_dir() const { return state_dir_; }
    std::string cloud_dir() const { return state_dir_ + "/cloud"; }       // uploads land here; downloads are served from here
    std::string received_dir() const { return state_dir_ + "/received"; } // the agent's copies of downloaded files
    std::string journal_path() const { return state_dir_ + "/journal.jsonl"; }
    std::string log_path() const { return state_dir_ + "/sim.log"; } // the daemon's own log (sent replies, problems)

private:
    std::string state_dir_;
    std::string start_error_;
    bool started_ = false;
};

// Runs the built rudidu (RUDIDU_BIN) with `args`.
ProcessResult run_rudidu(const std::vector<std::string> &args, const ProcessOptions &opts = {});

} // namespace testsupport
