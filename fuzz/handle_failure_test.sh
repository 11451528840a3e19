#!/bin/sh
# The fuzz harness aborts when the well-behaved agent gives no handle; its
# message then carries the library's own lines and errno. Here the handle
# fails because the IPC namespace has room for the agent's queue alone.
# Runs inside tests/hermetic.sh.
#
#   handle_failure_test.sh REPLAY_PROGRAM CORPUS_DIR
set -u
replay=$1 corpus=$2
echo 1 >/proc/sys/fs/mqueue/queues_max 2>/dev/null || {
  echo "skipped: cannot lower this IPC namespace's queues_max"; exit 77; }
err=$(mktemp)
trap 'rm -f "$err"' EXIT
# In a cross build, RUDIDU_EMULATOR (qemu-user) runs the target's program.
${RUDIDU_EMULATOR:-} "$replay" "$corpus/download_ok" >/dev/null 2>"$err"
status=$?
fail() { echo "FAIL: $1"; cat "$err"; exit 1; }
[ "$status" -ne 0 ] || fail "the replay succeeded without a handle"
grep -q "^fuzz: no handle from the well-behaved agent: result -\?[0-9]*, errno 28 (No space left on device); the library said:" "$err" ||
  fail "the abort does not give the result and errno"
grep -q "^eka_gethandle :: client failed to create receive message queue .* errno 28" "$err" ||
  fail "the abort does not carry the library's own line"
echo "the abort names the result, errno and the library's lines"
