#!/bin/sh
# tests/hermetic.sh, run by a user that may not create namespaces, must say
# what to do on standard error and fail; inside a user namespace of that
# user's own it must work. Needs root to switch to such a user (else: skip).
set -u
hermetic=$1
[ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1 || { echo "skipped: needs root and setpriv"; exit 77; }

# A copy that any user can run, wherever the checkout lives.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
cp "$hermetic" "$dir/hermetic.sh"
chmod 755 "$dir/hermetic.sh"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# Inside a user namespace of its own (id 0 mapped) there is no other user.
as_nobody true 2>/dev/null || { echo "skipped: cannot switch to an unprivileged user"; exit 77; }

status=0
as_nobody "$dir/hermetic.sh" true 2>"$dir/err" || status=$?
if [ "$status" -eq 0 ]; then
  echo "FAIL: hermetic.sh succeeded without the right to create namespaces"; exit 1
fi
grep -q 'unshare --user --map-root-user' "$dir/err" || { echo "FAIL: no advice on stderr:"; cat "$dir/err"; exit 1; }

if as_nobody unshare --user --map-root-user true 2>/dev/null; then
  out=$(as_nobody unshare --user --map-root-user "$dir/hermetic.sh" sh -c 'test -d /var/eka/sock && echo private') ||
    { echo "FAIL: hermetic.sh refused inside a user namespace"; exit 1; }
  [ "$out" = private ] || { echo "FAIL: no private /var/eka/sock: $out"; exit 1; }
fi
echo "hermetic.sh: refusal explained; user namespace works"
