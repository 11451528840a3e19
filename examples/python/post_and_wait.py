#!/usr/bin/python3
"""Post a number as a data item, then wait for the cloud's next change of
that item and print the new value.

    post_and_wait.py NAME NUMBER [SECONDS]      (default: wait 30 seconds)

Exit status: 0 when the change arrived, 1 on any failure (the reason on
standard error), 2 for a wrong command line. Needs the python3-eka package
(or `pip install ./python` in a virtual environment).
"""

import sys

import eka


def main(argv):
    if len(argv) not in (3, 4):
        print(f"usage: {argv[0]} NAME NUMBER [SECONDS]", file=sys.stderr)
        return 2
    name, number = argv[1], float(argv[2])
    seconds = float(argv[3]) if len(argv) == 4 else 30.0

    try:
        # quiet: the library's own diagnostic lines go to the "eka" logger
        # (standard error by default), not into what this program prints.
        with eka.Agent(quiet=True) as agent:
            agent.post(name, number)
            print(f"posted {name} = {number:g}", flush=True)
            value = agent.wait_for_change(name, timeout=seconds)
    except eka.Timeout:
        print(f"post_and_wait: no change of {name} within {seconds:g} s", file=sys.stderr)
        return 1
    except eka.Error as exc:
        print(f"post_and_wait: {exc}", file=sys.stderr)
        return 1

    if isinstance(value, bool):
        shown = "true" if value else "false"
    elif isinstance(value, float):
        shown = f"{value:g}"
    else:
        shown = f'"{value}"'
    print(f"the cloud changed {name} to {shown}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
