#!/usr/bin/python3
"""Register an application with the agent and run the actions that the
cloud sends for it, until one of them is "stop" or no action comes for a
while.

    action_server.py APP [IDLE_SECONDS]      (default: 60)

Each action's argument text is printed; "stop" ends the program with status
0, a quiet spell of IDLE_SECONDS with status 3, a failure with status 1.
Needs the python3-eka package.
"""

import sys

import eka


def main(argv):
    if len(argv) not in (2, 3):
        print(f"usage: {argv[0]} APP [IDLE_SECONDS]", file=sys.stderr)
        return 2
    app = argv[1]
    idle = float(argv[2]) if len(argv) == 3 else 60.0

    # reconnect: should the agent be restarted, carry on with the new one.
    with eka.Agent(reconnect=True, quiet=True) as agent:
        try:
            agent.register(app)
            print(f"registered {app}", flush=True)
            while True:
                action = agent.wait_action(app, timeout=idle)
                print(f"action for {action.app}: {action.args}", flush=True)
                if action.args == "stop":
                    return 0
        except eka.Timeout:
            print(f"no action for {idle:g} seconds")
            return 3
        except eka.Error as exc:
            print(f"action_server: {exc}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
