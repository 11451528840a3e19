#!/bin/sh
# Build only what the demo needs (rudidu and the agent simulator) and run
# it against the simulator.
set -eu
cd "$(dirname "$0")"
./scripts/deps.sh demo
# Tests, benchmarks and examples off: their libraries need not be installed.
[ -f build/CMakeCache.txt ] ||
  cmake -S . -B build -G Ninja -DRUDIDU_TESTS=OFF -DRUDIDU_BENCH=OFF -DRUDIDU_EXAMPLES=OFF >/dev/null
cmake --build build -j "$(nproc)" --target rudidu eka-agentsim
exec ./tests/hermetic.sh ./scripts/demo.sh build
