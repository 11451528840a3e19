#!/bin/sh
# The examples, built three ways - in the tree, against an installed
# tree with pkg-config, with find_package - and run against the simulator.
# Runs inside tests/hermetic.sh.
#
#   examples_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 src=$2
sim=$build/sim/eka-agentsim
state=/var/eka/examples-test
cc=${CC:-cc}
tmp=$(mktemp -d)
. "$src/tests/package/examples.sh"
trap 'stop_sim; rm -rf "$tmp"' EXIT
start_sim

check_examples in-tree "$build/examples/post_and_wait" "$build/examples/action_server"
check_resilient "$build/examples/resilient_post"

# The Python examples, over the tree's binding and libeka (not in a cross
# build: this machine's Python cannot load the target's libeka).
if [ -z "$emu" ]; then
  PYTHONPATH="$src/python" EKA_LIBRARY="$build/lib/libeka.so.1" PYTHONDONTWRITEBYTECODE=1 \
    check_examples python "$src/examples/python/post_and_wait.py" "$src/examples/python/action_server.py"
fi

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
pcdir=$(dirname "$(find "$prefix" -name eka.pc)")
libdir=$(dirname "$pcdir")
for f in "$libdir/libeka.so.1" "$libdir/libvoza.so.1" "$libdir/libeka.a" "$libdir/libvoza.a" \
         "$prefix/include/eka/voza.h" "$prefix/bin/rudidu" "$prefix/bin/eka-agentsim" \
         "$libdir/cmake/eka/ekaConfig.cmake"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done

# find_package(eka CONFIG): eka::eka and eka::voza (found through the
# run path that CMake gives the programs).
# A cross build passes its toolchain file; its package search is rooted in
# the target's directory, so the package is named by its directory.
set --
[ -z "${RUDIDU_TOOLCHAIN_FILE:-}" ] ||
  set -- -DCMAKE_TOOLCHAIN_FILE="$RUDIDU_TOOLCHAIN_FILE" -Deka_DIR="$libdir/cmake/eka"
cmake -S "$src/examples" -B "$tmp/fp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" "$@" >"$tmp/fp.log" || { cat "$tmp/fp.log"; exit 1; }
cmake --build "$tmp/fp" >>"$tmp/fp.log" || { cat "$tmp/fp.log"; exit 1; }
check_examples find_package "$tmp/fp/post_and_wait" "$tmp/fp/action_server"

# Components: the four targets are found; any other component fails a
# REQUIRED find_package, as CMake packages do.
mkdir "$tmp/components"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(components LANGUAGES C)' \
  'find_package(eka CONFIG REQUIRED COMPONENTS ${COMPONENTS})' >"$tmp/components/CMakeLists.txt"
find_components() { # components (a CMake list); the configure's status
  rm -rf "$tmp/components/build"
  cmake -S "$tmp/components" -B "$tmp/components/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" "-DCOMPONENTS=$1" >"$tmp/components.log" 2>&1
}
find_components "eka;voza;eka_static;voza_static" || { cat "$tmp/components.log"; fail "known components not found"; }
if find_components "voza;nosuchpart"; then
  fail "find_package(eka CONFIG REQUIRED COMPONENTS nosuchpart) succeeded"
fi
grep -q 'eka has no component "nosuchpart"' "$tmp/components.log" || {
  cat "$tmp/components.log"; fail "the unknown component is not named"; }

# pkg-config, as a developer would: cc file.c $(pkg-config --cflags --libs voza)
export PKG_CONFIG_PATH="$pcdir"
mkdir "$tmp/pc"
$cc -o "$tmp/pc/post_and_wait" "$src/examples/post_and_wait.c" $(pkg-config --cflags --libs eka)
$cc -o "$tmp/pc/action_server" "$src/examples/action_server.c" $(pkg-config --cflags --libs voza)
# The static archives link into a C program with the C library alone.
$cc -o "$tmp/pc/action_server_static" "$src/examples/action_server.c" \
  $(pkg-config --cflags voza) "$libdir/libvoza.a" "$libdir/libeka.a" -lrt -pthread
if readelf -d "$tmp/pc/action_server_static" | grep -q 'lib\(eka\|voza\|stdc++\)'; then
  fail "the statically linked example needs shared libraries it should not"
fi
export LD_LIBRARY_PATH="$libdir"
check_examples pkg-config "$tmp/pc/post_and_wait" "$tmp/pc/action_server"
check_examples static "$tmp/pc/post_and_wait" "$tmp/pc/action_server_static"
