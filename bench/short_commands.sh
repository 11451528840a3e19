#!/bin/sh
# Short-command benchmark: whole-process wall time of each short rudidu
# command against the agent simulator, compared with the least C client
# (bench/min_client.c) that makes the same exchange with the agent.
#
#   bench/short_commands.sh [BUILD_DIR [PAIRS]]     (defaults: build, 1000)
#
# Builds rudidu and the simulator in BUILD_DIR if needed, compiles the
# reference client and the driver with the C compiler into BUILD_DIR/bench,
# and runs everything in a private IPC and mount namespace (as root), so a
# real agent's queue is never touched. Each command runs PAIRS times,
# alternating with the reference; the goal is a median of the pairs'
# ratios of at most 1.03 for every command.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" 2>/dev/null && pwd || echo "${1:-$src/build}")
pairs=${2:-1000}
. "$src/bench/common.sh"

if [ "${SHORT_BENCH_INSIDE:-}" != 1 ]; then
  bench_build "$build" rudidu eka-agentsim
  bench_cc "$build" min_client startup_driver
  SHORT_BENCH_INSIDE=1 exec "$src/tests/hermetic.sh" "$0" "$build" "$pairs"
fi

state=/var/eka/short-bench
sim=$build/sim/eka-agentsim
"$sim" run --daemon --state-dir "$state" --status-text "benchmark" --watch-pid $$
trap '"$sim" ctl --state-dir "$state" stop >/dev/null' EXIT
driver=$build/bench/startup_driver
ref=$build/bench/min_client
rudidu=$build/rudidu
summary=""
run() {
  kind=$1
  shift
  echo "== $kind: A = min_client $kind, B = rudidu $*"
  out=$("$driver" "$pairs" "$ref" "$kind" -- "$rudidu" "$@")
  echo "$out"
  summary="$summary
$(printf '%-16s' "$1 $2") $(echo "$out" | sed -n 's/^ratio B\/A of each pair: median \([0-9.]*\)$/\1/p')"
}
run status utils show
run event event send -n bench-event
run alarm alarm send -n bench-alarm
run setval dataitem setval -n bench-item -t double -v 21.5
echo
echo "median of the pairs' ratios rudidu / min_client (goal: at most 1.03)$summary"
