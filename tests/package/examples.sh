# Shared by the examples and package tests (sourced): run the two example
# programs against a running agent simulator and check what they print.
# Needs: $sim (the simulator), $state (its state directory), $tmp.
# In a cross build, RUDIDU_EMULATOR (qemu-user) starts the target's programs.

examples_run=0
emu=${RUDIDU_EMULATOR:-}

start_sim() {
  $emu "$sim" run --daemon --state-dir "$state" --watch-pid $$ --status-text "examples agent" ||
    { echo "the simulator did not start"; exit 1; }
}

stop_sim() { $emu "$sim" ctl --state-dir "$state" stop >/dev/null 2>&1 || true; }

ctl() { $emu "$sim" ctl --state-dir "$state" "$@" >/dev/null; }

fail() { echo "FAIL: $*"; exit 1; }

# expect_line FILE LINE: FILE holds LINE exactly.
expect_line() { grep -qxF "$2" "$1" || fail "expected the line '$2' in: $(cat "$1")"; }

# check_examples LABEL POST_AND_WAIT ACTION_SERVER
check_examples() {
  label=$1 post=$2 serve=$3
  examples_run=$((examples_run + 1))
  out=$tmp/$label.out

  # The item is posted, and the cloud's change made while the program waits
  # is what it prints.
  $emu "$post" "temp_$label" 21.5 10 >"$out" 2>&1 &
  pid=$!
  ctl wait APP_TM_SUBSCRIBE_REQUEST 10 "$examples_run" || fail "$label: post_and_wait did not subscribe: $(cat "$out")"
  ctl set "temp_$label" double 30.25
  wait "$pid" || fail "$label: post_and_wait failed: $(cat "$out")"
  expect_line "$out" "posted temp_$label = 21.5"
  expect_line "$out" "the cloud changed temp_$label to 30.25"

  # Two actions: the first is run, the second ("stop") ends the server.
  $emu "$serve" "app_$label" 10 >"$out" 2>&1 &
  pid=$!
  ctl wait APP_ACTION_REGISTRATION_REQUEST 10 "$examples_run" || fail "$label: action_server did not register: $(cat "$out")"
  ctl action "app_$label" "hello world"
  ctl action "app_$label" stop
  wait "$pid" || fail "$label: action_server failed: $(cat "$out")"
  expect_line "$out" "registered app_$label"
  expect_line "$out" "action for app_$label: hello world"
  expect_line "$out" "action for app_$label: stop"
  echo "$label: both examples ok"
}

# check_resilient PROGRAM: resilient_post carries on across a simulator
# that is killed and replaced under it (the new one takes over the queue).
check_resilient() {
  prog=$1
  out=$tmp/resilient.out
  journal=$state/journal.jsonl
  before=$(grep -c APP_TM_POST_DATA_REQUEST "$journal" || true)
  $emu "$prog" resilient 40 50 >"$out" 2>&1 &
  pid=$!
  ctl wait APP_TM_POST_DATA_REQUEST 10 $((before + 3)) || fail "resilient_post did not post: $(cat "$out")"
  simpid=$(cat "$state/sim.pid")
  kill -KILL "$simpid"
  tail --pid="$simpid" -s 0.05 -f /dev/null
  start_sim
  examples_run=0 # the new simulator's journal starts empty
  wait "$pid" || fail "resilient_post failed: $(cat "$out")"
  expect_line "$out" "reconnected to the agent"
  expect_line "$out" "40 posts, 1 reconnections"
  echo "resilient_post: carried on across a replaced agent"
}
