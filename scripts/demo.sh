#!/bin/sh
# The demo: start the agent simulator, run every rudidu command against it,
# stop it, and show what the agent received. Runs inside a private IPC and
# mount namespace (./run-demo.sh calls it through tests/hermetic.sh), so the
# queue "/duv_ovo_d" and /var/eka are the demo's own.
# Argument: the build directory (default: build).
set -u
build=${1:-build}
rudidu=$build/rudidu
sim=$build/sim/eka-agentsim
state=/var/eka/demo
files=/var/eka/demo-files
failed=0

ctl() { "$sim" ctl --state-dir "$state" "$@"; }

# Shows a command line as one would type it.
show() {
  line='$'
  for word in "$@"; do
    case $word in
      *' '* | '') line="$line \"$word\"" ;;
      *) line="$line $word" ;;
    esac
  done
  printf '\n%s\n' "$line"
}

# Shows the exit status of the last command (after ending the line the
# command left open, when told so); any failure fails the demo.
status() {
  [ -z "${2:-}" ] || echo
  printf '(exit status %d)\n' "$1"
  [ "$1" -eq 0 ] || failed=1
}

# Shows a command line, runs it, and shows its exit status.
run() {
  show "$@"
  "$@"
  status $?
}

# rudidu is shown by name, not by its path in the build directory.
rudidu() { "$rudidu" "$@"; }

echo "== Starting the agent simulator (state in $state)"
# --auto-change 1: a subscribed data item gets its last posted value back
# after one second, as if the cloud had changed it; --watch-pid: it stops
# with this script, however the script ends.
"$sim" run --daemon --state-dir "$state" --auto-change 1 --watch-pid $$ \
  --status-text "agent: running
cloud: connected (simulated by eka-agentsim)" || exit 1
trap 'ctl stop >/dev/null 2>&1' EXIT

echo
echo "== The agent's status"
run rudidu utils show

echo
echo "== Telemetry"
run rudidu dataitem create -n temperature -t double -v 21.5 -p high
run rudidu dataitem setval -n temperature -t double -v 22.5
# -o prints the new value without a line end.
show rudidu dataitem subscribe -n temperature -o -T 10
rudidu dataitem subscribe -n temperature -o -T 10
status $? end-line
run rudidu alarm send -n overheat -d "temperature too high" -c "temperature > 90" -s 300
run rudidu event send -n door -d "front door opened"

echo
echo "== A remote action: the cloud runs 'echo' with its arguments"
show rudidu action subscribe -n echo '&'
rudidu action subscribe -n echo &
subscriber=$!
ctl wait APP_ACTION_REGISTRATION_REQUEST 10 >/dev/null || failed=1
show eka-agentsim ctl action echo "hello from the cloud"
ctl action echo "hello from the cloud" >/dev/null || failed=1
wait "$subscriber"
status $?

echo
echo "== File transfer"
mkdir -p "$files/download"
echo "device report" >"$files/report.txt"
run rudidu file subscribe -n "$files/report.txt" --up -T 10
printf 'the cloud now has: %s\n' "$(ls "$state/cloud")"
echo "firmware image 1.2" >"$state/cloud/firmware.bin"
run rudidu file subscribe -n firmware.bin --down -p "$files/download" -T 10
printf 'downloaded: %s\n' "$(cat "$files/download/firmware.bin" 2>/dev/null)"

echo
echo "== What the agent received (one JSON line per message)"
cat "$state/journal.jsonl"

echo
echo "== Stopping the simulator"
trap - EXIT
ctl stop
exit "$failed"
