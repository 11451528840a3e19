#!/bin/sh
# Start-up benchmark: whole-process wall time of `rudidu utils show`
# against the agent simulator, compared with an empty C program.
#
#   bench/startup.sh [BUILD_DIR [ITERATIONS]]     (defaults: build, 2000)
#
# Builds rudidu and the simulator in BUILD_DIR if needed, compiles the
# empty program and the driver with the C compiler into BUILD_DIR/bench,
# and runs everything in a private IPC and mount namespace (as root), so a
# real agent's queue is never touched. Goal: rudidu within 1.2 times the
# empty program.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" 2>/dev/null && pwd || echo "${1:-$src/build}")
iterations=${2:-2000}
. "$src/bench/common.sh"

if [ "${STARTUP_BENCH_INSIDE:-}" != 1 ]; then
  bench_build "$build" rudidu eka-agentsim
  bench_cc "$build" startup_empty startup_driver
  STARTUP_BENCH_INSIDE=1 exec "$src/tests/hermetic.sh" "$0" "$build" "$iterations"
fi

state=/var/eka/startup-bench
sim=$build/sim/eka-agentsim
"$sim" run --daemon --state-dir "$state" --status-text "benchmark" --watch-pid $$
trap '"$sim" ctl --state-dir "$state" stop >/dev/null' EXIT
echo "A = empty C program, B = rudidu utils show against eka-agentsim"
"$build/bench/startup_driver" "$iterations" \
  "$build/bench/startup_empty" -- "$build/rudidu" utils show
