#!/bin/sh
# Post benchmark of the Python binding: the cost of one data-item post from
# Python (eka.Agent.post) against the same post from C, each in the same
# loop shape (create the object, set its value, post it, destroy it), run
# alternately against one agent simulator in one run.
#
#   bench/python_post.sh [BUILD_DIR [ITERATIONS [ROUNDS]]]   (defaults: build, 5000, 15)
#
# Builds libeka and the simulator in BUILD_DIR if needed, compiles the C
# loop (bench/post_loop.c) against BUILD_DIR's libeka, and runs in a
# private IPC and mount namespace (as root). Goal: Python within 1.5 times C.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" 2>/dev/null && pwd || echo "${1:-$src/build}")
. "$src/bench/common.sh"
iterations=${2:-5000}
rounds=${3:-15}
python=${PYTHON:-/usr/bin/python3}

if [ "${PYTHON_POST_BENCH_INSIDE:-}" != 1 ]; then
  bench_build "$build" eka eka-agentsim
  mkdir -p "$build/bench"
  ${CC:-cc} -O2 -o "$build/bench/post_loop" "$src/bench/post_loop.c" -I"$src/include" \
    -L"$build/lib" -Wl,-rpath,"$build/lib" -leka
  PYTHON_POST_BENCH_INSIDE=1 exec "$src/tests/hermetic.sh" "$0" "$build" "$iterations" "$rounds"
fi

state=/var/eka/python-post-bench
sim=$build/sim/eka-agentsim
"$sim" run --daemon --state-dir "$state" --journal /dev/null --watch-pid $$
trap '"$sim" ctl --state-dir "$state" stop >/dev/null' EXIT
EKA_LIBRARY=$build/lib/libeka.so.1 PYTHONPATH=$src/python PYTHONDONTWRITEBYTECODE=1 \
  "$python" "$src/bench/python_post_bench.py" "$build/bench/post_loop" "$iterations" "$rounds"
