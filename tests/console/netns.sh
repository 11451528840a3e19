#!/bin/sh
# Run a command in a network namespace of its own, with only loopback, up:
# whatever the console tests serve and fetch stays on this namespace's lo.
set -e
exec unshare --net -- /bin/sh -c 'ip link set lo up && exec "$@"' netns "$@"
