#!/bin/sh
# A fresh build directory configures on a machine without the test-only
# JSON library (the tests that need it are skipped, with a message), and
# rudidu and the simulator build there. Unoptimised: only the configure and
# the build matter here, not the code.
#
#   minimal_build_test.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -eu
src=$1 cc=$2 cxx=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

fail() { echo "$1"; cat "$tmp/log"; exit 1; }

# shellcheck disable=SC2086 # the generator is two words or none
cmake -S "$src" -B "$tmp/build" $generator -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=TRUE \
  -DRUDIDU_TESTS=ON -DRUDIDU_BENCH=OFF -DRUDIDU_EXAMPLES=OFF >"$tmp/log" 2>&1 ||
  fail "configure failed without nlohmann_json:"
grep -q "nlohmann_json not found: skipped the tests" "$tmp/log" || grep -q "GoogleTest not found" "$tmp/log" ||
  fail "configure did not say which tests it skipped:"
cmake --build "$tmp/build" --target rudidu eka-agentsim >"$tmp/log" 2>&1 ||
  fail "rudidu or the simulator did not build without nlohmann_json:"
"$tmp/build/rudidu" help >/dev/null || fail "the built rudidu does not run"
echo "configured and built rudidu and eka-agentsim without nlohmann_json"
