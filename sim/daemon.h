// `eka-agentsim run`: creates the agent queue and serves it until stopped.
#pragma once

#include <string>
#include <sys/types.h>

#include "agent.h"

namespace sim {

struct RunOptions {
    bool daemon = false;            // fork; return once ready
    std::string state_dir = "/var/eka/sim";
    std::string journal;            // empty: <state>/journal.jsonl; "-": standard output
    std::string log;                // empty: standard error, or <state>/sim.log as a daemon
    pid_t watch_pid = 0;            // stop when this process ends
    std::string console;            // "[ADDR:]PORT" of the web console; empty: none
    AgentConfig agent;              // cloud/received directories default under the state directory
};

// Returns the exit status: 0 after a clean stop (or, with `daemon`, once
// the daemon is ready), 1 when the simulator cannot start.
int run_agent(RunOptions opts);

} // namespace sim
