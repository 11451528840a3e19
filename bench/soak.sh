#!/bin/sh
# Soak: a long-lived program (bench/soak_client.c) posts, subscribes with
# time-outs, serves actions, uploads and downloads in a loop while the
# agent simulator is killed (SIGKILL) and replaced every few seconds.
#
#   bench/soak.sh [SECONDS [BUILD_DIR]]      (defaults: 60, build)
#
# SOAK_GAP (seconds, default 0.5) passes between the kill and the start of
# the new simulator.
#
# Reports the operations done and failed; for each replacement the time
# until the program noticed it and until it worked again; its descriptors
# and resident size at the start and at the end; what was left behind.
# Fails when a replacement took more than 2 s to notice or more than 3.5 s
# to work again, when a call blocked for more than 2.5 s, when descriptors
# or memory grew, or when anything was left behind. Runs in a private IPC
# and mount namespace (tests/hermetic.sh), so a real agent is never touched.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
gap=${SOAK_GAP:-0.5}
build=$(cd "${2:-$src/build}" && pwd)

if [ "${SOAK_INSIDE:-}" != 1 ]; then
  [ -x "$build/bench/soak_client" ] && [ -x "$build/sim/eka-agentsim" ] ||
    cmake --build "$build" --target eka-agentsim soak_client >/dev/null
  SOAK_INSIDE=1 SOAK_GAP=$gap exec "$src/tests/hermetic.sh" "$0" "$seconds" "$build"
fi

sim=$build/sim/eka-agentsim
state=/var/eka/soak
work=$(mktemp -d)
client=
cleanup() {
  [ -z "$client" ] || kill -KILL "$client" 2>/dev/null || :
  "$sim" ctl --state-dir "$state" stop >/dev/null 2>&1 || :
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_sim() { "$sim" run --daemon --state-dir "$state" --watch-pid $$; }
now() { cut -d' ' -f1 /proc/uptime; }
fds() { ls "/proc/$1/fd" | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Waits (bounded) until the client's output has N lines starting with WORD.
wait_lines() {
  i=0
  while [ "$(grep -c "^$1 " "$work/client.out" || true)" -lt "$2" ]; do
    kill -0 "$client" 2>/dev/null || return 1
    i=$((i + 1))
    [ $i -lt 300 ] || return 1
    sleep 0.1
  done
}

start_sim
echo "firmware image" >"$state/cloud/soak.bin"
echo "log line" >"$work/upload.txt"
mkdir "$work/down"
"$build/bench/soak_client" "$seconds" "$work/upload.txt" soak.bin "$work/down" \
  >"$work/client.out" 2>"$work/client.err" &
client=$!
wait_lines started 1 || { echo "soak: the client did not start"; cat "$work/client.out" "$work/client.err"; exit 1; }

fd0=$(fds "$client") rss0=$(rss "$client")
ends=$(awk -v n="$(now)" -v s="$seconds" 'BEGIN {print n + s}')
replaced=0 fd_start= rss_start= fd_end= rss_end=
: >"$work/replaced"
: >"$work/killed"
while awk -v n="$(now)" -v e="$ends" 'BEGIN {exit !(n + 7 < e)}'; do
  # Let it work for a few seconds, with two actions for its action thread.
  sleep 1
  "$sim" ctl --state-dir "$state" action soak_app one >/dev/null 2>&1 || :
  "$sim" ctl --state-dir "$state" action soak_app two >/dev/null 2>&1 || :
  sleep 2
  # The start figures follow the first replacement: by then the client has
  # made each of its allocations (a thread's arena, the library's records).
  if [ -z "$fd_start" ] && [ "$replaced" = 1 ]; then fd_start=$(fds "$client") rss_start=$(rss "$client"); fi
  pid=$(cat "$state/sim.pid")
  now >>"$work/killed"
  kill -KILL "$pid"
  # Dead once a zombie (its descriptors and lock are gone); the reaper here
  # may take seconds, and tail --pid looks only every second or so.
  while [ -e "/proc/$pid" ] && [ "$(cut -d')' -f2 "/proc/$pid/stat" 2>/dev/null | cut -c2)" != Z ]; do
    sleep 0.02
  done
  sleep "$gap"
  start_sim
  now >>"$work/replaced"
  replaced=$((replaced + 1))
  wait_lines working "$replaced" || { echo "soak: the client did not recover from replacement $replaced"; break; }
done
fd_end=$(fds "$client") rss_end=$(rss "$client")
[ -n "$fd_start" ] || fd_start=$fd_end rss_start=$rss_end
status=0
wait "$client" || status=$?
[ "$status" = 0 ] || echo "soak: the client failed (status $status)"
client=
"$sim" ctl --state-dir "$state" stop >/dev/null 2>&1 || :
leftovers=$(ls /dev/mqueue 2>/dev/null; ls /var/eka/sock; ls -A "$work/down" | grep -v '^soak.bin$' || true)

echo "soak: $seconds s, $replaced replacements (SIGKILL, then a new simulator $gap s later)"
awk '/^ops / {print "operations: " $2 " done, " $3 " failed"}' "$work/client.out"
# Per replacement, from the moment the new simulator was serving: when the
# client noticed (at most 2 s) and when a post worked again (at most 3.5 s).
# A call may block from the kill on: at most 2.5 s beyond the simulator's
# own absence (the gap and its start-up).
grep -E '^(noticed|working|slowest) ' "$work/client.out" | awk -v list="$work/replaced" -v kills="$work/killed" '
  BEGIN { while ((getline t < list) > 0) r[++n] = t; while ((getline t < kills) > 0) k[++m] = t
          i = 0; worst = 0; slow = 0; absent = 0 }
  $1 == "noticed" { i++; seen = $2 - r[i]; if (seen < 0) seen = 0; if (seen > worst) worst = seen
                    gone = r[i] - k[i]; if (gone > absent) absent = gone }
  $1 == "working" { back = $2 - r[i]; if (back > slow) slow = back
                    printf "replacement %d: serving %.2f s after the kill; noticed after %.2f s, working again after %.2f s\n", i, gone, seen, back }
  $1 == "slowest" { longest = $2 }
  END { printf "worst: noticed after %.2f s, working again after %.2f s; simulator absent up to %.2f s\n", worst, slow, absent
        printf "slowest call: %.2f s\n", longest
        if (worst > 2.0 || slow > 3.5 || longest > absent + 2.5) exit 1 }' || status=1
echo "descriptors: $fd0 at the start, $fd_start after the first replacement, $fd_end at the end"
echo "resident size: $rss0 kB at the start, $rss_start kB after the first replacement, $rss_end kB at the end"
echo "left behind: ${leftovers:-nothing}"
[ "$fd_start" = "$fd_end" ] || { echo "soak: descriptors grew"; status=1; }
[ $((rss_end - rss_start)) -le 256 ] || { echo "soak: resident size grew"; status=1; }
[ -z "$leftovers" ] || status=1
[ "$replaced" -gt 0 ] || { echo "soak: no replacement happened"; status=1; }
grep -q '^ops ' "$work/client.out" || { echo "soak: the client did not finish"; cat "$work/client.err"; status=1; }
exit $status
