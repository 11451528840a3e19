#!/bin/sh
# The static build (RUDIDU_STATIC=ON): rudidu and the simulator need no
# dynamic loader and no shared library, and the portable archive
# rudidu-<version>-<arch>-static.tar.gz holds the program, its manual page
# and the completion. The extracted rudidu runs against the simulator; in
# a cross build both run under qemu-user without -L, that is without the
# target's C library on this machine. Runs inside tests/hermetic.sh.
#
#   static_test.sh BUILD_DIR SOURCE_DIR VERSION ARCH
set -eu
build=$1 src=$2 version=$3 arch=$4
# The emulator alone: its first word, without -L and the target's root.
set -- ${RUDIDU_EMULATOR:-}
qemu=${1:-}
tmp=$(mktemp -d)
state=/var/eka/static-test
sim=$build/sim/eka-agentsim
trap '$qemu "$sim" ctl --state-dir "$state" stop >/dev/null 2>&1 || :; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for program in "$build/rudidu" "$sim"; do
  if readelf -l "$program" | grep -q 'INTERP'; then fail "$program asks for a dynamic loader"; fi
  if readelf -d "$program" | grep -q 'NEEDED'; then fail "$program needs shared libraries"; fi
done

(cd "$tmp" && cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack -G TGZ failed"; }
name=rudidu-$version-$arch-static
archive=$tmp/out/$name.tar.gz
[ -f "$archive" ] || fail "no $name.tar.gz: $(ls "$tmp/out")"
tar -tzf "$archive" | sed 's|/$||' | sort >"$tmp/contents"
for f in bin/rudidu share/man/man1/rudidu.1.gz share/bash-completion/completions/rudidu; do
  grep -qx "$name/$f" "$tmp/contents" || fail "$name.tar.gz lacks $f: $(cat "$tmp/contents")"
done
if grep -q 'eka-agentsim\|\.so\|include/' "$tmp/contents"; then
  fail "$name.tar.gz carries more than rudidu: $(cat "$tmp/contents")"
fi
tar -xzf "$archive" -C "$tmp"

$qemu "$sim" run --daemon --state-dir "$state" --watch-pid $$ --status-text "static agent" ||
  fail "the simulator did not start"
$qemu "$tmp/$name/bin/rudidu" utils show >"$tmp/show.out" 2>&1 || fail "rudidu utils show: $(cat "$tmp/show.out")"
grep -qx "static agent" "$tmp/show.out" || fail "rudidu utils show printed: $(cat "$tmp/show.out")"
echo "static ok: $name.tar.gz$( [ -n "$qemu" ] && echo " (run under $qemu without -L)")"
