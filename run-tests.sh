#!/bin/sh
# Build everything and run every test: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build of the library and its thread test. The normal build's
# real-time tests (label slow) only wait, so they run in the background
# while the sanitizer build compiles; their output follows at the end.
set -eu
cd "$(dirname "$0")"
./scripts/deps.sh
jobs=$(nproc)

configure() { # build-dir sanitize bench
  # Tests and examples on, also in a build directory that the demo made;
  # the native build must have the simulator's web console.
  cmake -S . -B "$1" -G Ninja -DRUDIDU_WERROR=ON -DRUDIDU_SANITIZE="$2" -DRUDIDU_BENCH="$3" \
    -DRUDIDU_TESTS=ON -DRUDIDU_EXAMPLES=ON -DRUDIDU_CONSOLE=ON >/dev/null
}

# The slow tests run in a session of their own, so that an early exit can
# stop the whole group (ctest and the test under it).
slow=
trap '[ -z "$slow" ] || kill -TERM -- "-$slow" 2>/dev/null || :' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

configure build OFF ON
cmake --build build -j "$jobs"
(cd build && ctest -j "$((jobs * 2))" -LE slow --output-on-failure)
(cd build && exec setsid -w ctest -L slow --output-on-failure >slow-tests.log 2>&1) &
slow=$!

configure build-asan ON OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest -j "$((jobs * 2))" --output-on-failure)

# ThreadSanitizer: the library and its two-thread test only, to keep CI short.
cmake -S . -B build-tsan -G Ninja -DRUDIDU_WERROR=ON -DRUDIDU_TSAN=ON -DRUDIDU_BENCH=OFF \
  -DRUDIDU_EXAMPLES=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target threads_test
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -R '^threads_test$' --output-on-failure)

status=0
wait "$slow" || status=$?
slow=
cat build/slow-tests.log
exit "$status"
