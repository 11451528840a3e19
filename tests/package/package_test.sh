#!/bin/sh
# Builds the Debian packages from the build directory with CPack and checks
# them without installing them: their dependencies and contents, then,
# extracted into a temporary root, the extracted rudidu against the
# extracted simulator and an example built against the extracted
# development package. lintian, when present, must find no errors; its
# other findings are printed. Runs inside tests/hermetic.sh.
#
#   package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -eu
build=$1 src=$2 version=$3
cc=${CC:-cc}
tmp=$(mktemp -d)
state=/var/eka/package-test
root=$tmp/root
sim=$root/usr/bin/eka-agentsim
. "$src/tests/package/examples.sh"
trap 'stop_sim; rm -rf "$tmp"' EXIT

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/debs") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; exit 1; }

deb() { ls "$tmp/debs/$1"_"$version"*.deb 2>/dev/null || fail "no package $1 $version"; }
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
has() { contents "$1" | grep -qx "$2" || fail "$1 lacks $2"; }
lacks() { ! contents "$1" | grep -qx "$2" || fail "$1 should not carry $2"; }

# The architecture is the target's (a cross build names it).
want_arch=${RUDIDU_DEB_ARCH:-$(dpkg --print-architecture)}
for p in rudidu eka-agentsim libeka1 libeka-dev; do
  arch=$(dpkg-deb -f "$(deb "$p")" Architecture)
  [ "$arch" = "$want_arch" ] || fail "$p is for $arch, not $want_arch"
done

# Dependencies: the programs need the C library only (rudidu carries its
# own layers); the development package needs exactly this libeka1.
for p in rudidu eka-agentsim libeka1; do
  depends "$p" | grep -q 'libc6 (>= [0-9]' || fail "$p does not depend on libc6: $(depends "$p")"
done
if depends rudidu | grep -q libeka; then fail "rudidu depends on libeka1"; fi
depends libeka-dev | grep -qF "libeka1 (= $version)" || fail "libeka-dev: $(depends libeka-dev)"

libdir=$(contents libeka1 | sed -n 's|/libeka\.so\.1$||p')
[ -n "$libdir" ] || fail "libeka1 lacks libeka.so.1"
has libeka1 "$libdir/libvoza.so.1"
has libeka1 "$libdir/libeka.so.$version"
lacks libeka1 "$libdir/libeka.so"
for f in "$libdir/libeka.so" "$libdir/libvoza.so" "$libdir/libeka.a" "$libdir/libvoza.a" \
         "$libdir/pkgconfig/eka.pc" "$libdir/pkgconfig/voza.pc" "$libdir/cmake/eka/ekaConfig.cmake" \
         /usr/include/eka/eka_agent.h /usr/include/eka/voza.h; do
  has libeka-dev "$f"
done
has rudidu /usr/bin/rudidu
has rudidu /usr/share/man/man1/rudidu.1.gz
has rudidu /usr/share/bash-completion/completions/rudidu
has eka-agentsim /usr/bin/eka-agentsim
has eka-agentsim /usr/share/man/man1/eka-agentsim.1.gz
has libeka-dev /usr/share/man/man3/libeka.3.gz
has libeka-dev /usr/share/man/man3/libvoza.3.gz
for p in rudidu libeka1 libeka-dev eka-agentsim; do
  has "$p" "/usr/share/doc/$p/copyright"
done

mkdir "$root"
for f in "$tmp"/debs/*.deb; do dpkg-deb -x "$f" "$root"; done

# The extracted rudidu against the extracted simulator.
start_sim
ctl status-text "packaged agent"
$emu "$root/usr/bin/rudidu" utils show >"$tmp/show.out" 2>&1 || fail "rudidu utils show: $(cat "$tmp/show.out")"
grep -q "packaged agent" "$tmp/show.out" || fail "rudidu utils show printed: $(cat "$tmp/show.out")"

# An example built against the extracted development package.
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root$libdir/pkgconfig"
$cc -o "$tmp/post_and_wait" "$src/examples/post_and_wait.c" $(pkg-config --cflags --libs eka)
$cc -o "$tmp/action_server" "$src/examples/action_server.c" $(pkg-config --cflags --libs voza)
LD_LIBRARY_PATH="$root$libdir" check_examples deb "$tmp/post_and_wait" "$tmp/action_server"

# The Python binding: all architectures, on exactly this libeka1; the
# extracted package, loading the extracted libeka.so.1 by its SONAME, asks
# the simulator for its status.
[ "$(dpkg-deb -f "$(deb python3-eka)" Architecture)" = all ] || fail "python3-eka is not Architecture: all"
depends python3-eka | grep -qF "libeka1 (= $version)" || fail "python3-eka: $(depends python3-eka)"
depends python3-eka | grep -qE '(^|, )python3( |,|$)' || fail "python3-eka: $(depends python3-eka)"
has python3-eka /usr/lib/python3/dist-packages/eka/__init__.py
has python3-eka /usr/lib/python3/dist-packages/eka/py.typed
has python3-eka /usr/share/doc/python3-eka/copyright
if contents python3-eka | grep -q __pycache__; then fail "python3-eka carries __pycache__"; fi
# (Not in a cross build: this machine's Python cannot load the target's libeka.)
if [ -z "$emu" ]; then
  PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$root$libdir" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c 'import eka
with eka.Agent(wait=10) as agent:
    print(agent.status())' >"$tmp/python.out" 2>&1 || fail "python3-eka: $(cat "$tmp/python.out")"
  grep -q "packaged agent" "$tmp/python.out" || fail "python3-eka printed: $(cat "$tmp/python.out")"
fi

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error --suppress-tags-from-file /dev/null "$tmp"/debs/*.deb >"$tmp/lintian.log" 2>&1 ||
    { cat "$tmp/lintian.log"; fail "lintian found errors"; }
  echo "lintian: no errors$( [ -s "$tmp/lintian.log" ] && printf '; its other findings:\n' && cat "$tmp/lintian.log")"
else
  echo "lintian not installed: packages not linted"
fi
echo "packages ok: $(cd "$tmp/debs" && ls *.deb | tr '\n' ' ')"
