#!/bin/sh
# Build everything and run every test: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build of the library and its thread test, then the cross
# builds under emulation (qemu-user). The normal build's real-time tests
# (label slow) only wait, so they run in the background while the
# sanitizer build compiles; their output follows at the end. A cross build
# compiles in the background at low priority from the end of the normal
# build on, in the time that the tests leave idle.
#
#   ./run-tests.sh               the cross build for armhf (32-bit ARM)
#   ./run-tests.sh --all-arch    armhf and arm64
#   RUDIDU_CROSS="arm64" ./run-tests.sh, RUDIDU_CROSS=none ./run-tests.sh
set -eu
cd "$(dirname "$0")"
cross=${RUDIDU_CROSS:-armhf}
case "${1:-}" in
  --all-arch) cross="armhf arm64" ;;
  "") ;;
  *) echo "usage: $0 [--all-arch]" >&2; exit 2 ;;
esac
[ "$cross" != none ] || cross=
./scripts/deps.sh
jobs=$(nproc)

configure() { # build-dir sanitize bench
  # Tests and examples on, also in a build directory that the demo made;
  # the native build must have the simulator's web console.
  cmake -S . -B "$1" -G Ninja -DRUDIDU_WERROR=ON -DRUDIDU_SANITIZE="$2" -DRUDIDU_BENCH="$3" \
    -DRUDIDU_TESTS=ON -DRUDIDU_EXAMPLES=ON -DRUDIDU_CONSOLE=ON >/dev/null
}

toolchain() {
  case "$1" in
    armhf) echo "$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" ;;
    arm64) echo "$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" ;;
    *) echo "unknown cross architecture: $1 (armhf, arm64)" >&2; return 1 ;;
  esac
}

stamp() { echo "== $(date -u +%H:%M:%S) $*"; }

# Background work runs in sessions of its own, so that an early exit can
# stop each whole group (ctest or ninja and what runs under them).
slow= crossbuild=
trap '[ -z "$slow" ] || kill -TERM -- "-$slow" 2>/dev/null || :
      [ -z "$crossbuild" ] || kill -TERM -- "-$crossbuild" 2>/dev/null || :' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stamp "normal build"
configure build OFF ON
cmake --build build -j "$jobs"

# The cross builds' tests use the normal build's programs for their
# cross-architecture tests, so they are configured once it exists.
if [ -n "$cross" ]; then
  builds=
  for arch in $cross; do
    builds="$builds $arch=$(toolchain "$arch")"
  done
  setsid -w sh -c 'jobs=$1 native=$2; shift 2
    for build; do
      arch=${build%%=*} status=0
      mkdir -p "build-$arch" && rm -f "build-$arch/cross-build.status"
      { cmake -S . -B "build-$arch" -G Ninja -DRUDIDU_WERROR=ON -DRUDIDU_BENCH=OFF \
          -DCMAKE_TOOLCHAIN_FILE="${build#*=}" -DRUDIDU_NATIVE_BUILD="$native" &&
        nice -n 10 cmake --build "build-$arch" -j "$jobs"; } >"build-$arch/cross-build.log" 2>&1 || status=$?
      echo "$status" >"build-$arch/cross-build.status"
    done' cross-build "$jobs" "$PWD/build" $builds &
  crossbuild=$!
fi

stamp "normal tests"
(cd build && ctest -j "$((jobs * 2))" -LE slow --output-on-failure)
(cd build && exec setsid -w ctest -L slow --output-on-failure >slow-tests.log 2>&1) &
slow=$!

stamp "sanitizer build"
configure build-asan ON OFF
cmake --build build-asan -j "$jobs"
stamp "sanitizer tests"
(cd build-asan && ctest -j "$((jobs * 2))" --output-on-failure)

# ThreadSanitizer: the library and its two-thread test only, to keep CI short.
stamp "thread sanitizer build and test"
cmake -S . -B build-tsan -G Ninja -DRUDIDU_WERROR=ON -DRUDIDU_TSAN=ON -DRUDIDU_BENCH=OFF \
  -DRUDIDU_EXAMPLES=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target threads_test
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -R '^threads_test$' --output-on-failure)

if [ -n "$cross" ]; then
  wait "$crossbuild"
  crossbuild=
  for arch in $cross; do
    stamp "$arch build (finished in the background)"
    if [ "$(cat "build-$arch/cross-build.status" 2>/dev/null)" != 0 ]; then
      cat "build-$arch/cross-build.log"
      echo "the $arch build failed" >&2
      exit 1
    fi
    stamp "$arch tests under qemu-user"
    # The real-time tests only wait, the same under emulation: native only.
    (cd "build-$arch" && ctest -j "$((jobs * 2))" -LE slow --output-on-failure)
  done
fi

status=0
wait "$slow" || status=$?
slow=
cat build/slow-tests.log
stamp "done"
exit "$status"
