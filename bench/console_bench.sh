#!/bin/sh
# Does the web console slow the simulator's agent loop? Posts through one
# handle (bench/post_loop.c) against the simulator without the console (A)
# and with it (B), while a client reads the event stream and another asks
# for /api/state every 100 ms, as an open page does; alternating A and B.
# Prints, for both, the posts per second (wall clock: on a busy machine
# every other thread competes for the cores) and the agent thread's own
# CPU time per post (from its schedstat: what the loop itself does), with
# the ratios B/A.
#
#   bench/console_bench.sh [BUILD_DIR [POSTS [ROUNDS [unwatched]]]]   (defaults: build, 20000, 3)
#
# With "unwatched", B runs the console with nobody connected.
#
# Runs in a private IPC, mount and network namespace (as root); needs curl
# and /usr/bin/python3.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" 2>/dev/null && pwd || echo "${1:-$src/build}")
posts=${2:-20000}
rounds=${3:-3}
watchers=${4:-watched}

if [ "${CONSOLE_BENCH_INSIDE:-}" != 1 ]; then
  command -v curl >/dev/null 2>&1 || { echo "console_bench: curl is needed" >&2; exit 1; }
  cmake --build "$build" --target eka eka-agentsim >/dev/null
  mkdir -p "$build/bench"
  ${CC:-cc} -O2 -o "$build/bench/post_loop" "$src/bench/post_loop.c" -I"$src/include" \
    -L"$build/lib" -Wl,-rpath,"$build/lib" -leka
  CONSOLE_BENCH_INSIDE=1 exec "$src/tests/hermetic.sh" "$src/tests/console/netns.sh" "$0" "$build" "$posts" "$rounds" "$watchers"
fi

sim=$build/sim/eka-agentsim
state=/var/eka/console-bench
readers=
cleanup() {
  [ -z "$readers" ] || kill $readers 2>/dev/null || :
  "$sim" ctl --state-dir "$state" stop >/dev/null 2>&1 || :
}
trap cleanup EXIT

one_round() { # with-console: prints posts per second
  if [ "$1" = yes ]; then
    url=$("$sim" run --daemon --state-dir "$state" --watch-pid $$ --console 0 | sed -n 's/^console: //p')
    base=${url%%/\?*} token=${url##*token=}
    if [ "$watchers" = watched ]; then
    curl -sN "$base/api/messages?token=$token" >/dev/null &
    readers=$!
    # What an open page does while messages flow: a state request every
    # 100 ms on one kept-alive connection. Bounded: 10000 requests at most.
    /usr/bin/python3 -c '
import http.client, sys, time
host, port = sys.argv[1].split("//")[1].split(":")
conn = http.client.HTTPConnection(host, int(port), timeout=10)
for _ in range(10000):
    conn.request("GET", "/api/state", headers={"Authorization": "Bearer " + sys.argv[2]})
    conn.getresponse().read()
    time.sleep(0.1)
' "$base" "$token" >/dev/null 2>&1 &
    readers="$readers $!"
    fi
  else
    "$sim" run --daemon --state-dir "$state" --watch-pid $$
  fi
  pid=$(cat "$state/sim.pid")
  cpu0=$(cut -d' ' -f1 "/proc/$pid/task/$pid/schedstat")
  ns=$("$build/bench/post_loop" "$posts")
  rate=$(awk -v ns="$ns" 'BEGIN { printf "%.0f", 1e9 / ns }')
  cpu1=$(cut -d' ' -f1 "/proc/$pid/task/$pid/schedstat")
  echo "$rate $(((cpu1 - cpu0) / posts))"
  [ -z "$readers" ] || kill $readers 2>/dev/null || :
  readers=
  "$sim" ctl --state-dir "$state" stop >/dev/null
}

a=0 b=0 ca=0 cb=0
r=1
while [ "$r" -le "$rounds" ]; do
  set -- $(one_round no) $(one_round yes)
  echo "round $r: A (no console) $1 posts/s, $2 ns agent CPU/post; B (console, stream, state polling) $3 posts/s, $4 ns/post"
  a=$((a + $1)) ca=$((ca + $2)) b=$((b + $3)) cb=$((cb + $4)) r=$((r + 1))
done
awk -v a="$a" -v b="$b" -v ca="$ca" -v cb="$cb" -v n="$rounds" 'BEGIN {
  printf "mean: A %.0f posts/s, %.0f ns/post; B %.0f posts/s, %.0f ns/post; ratio B/A: throughput %.3f, agent CPU per post %.3f\n",
         a / n, ca / n, b / n, cb / n, b / a, cb / ca }'
