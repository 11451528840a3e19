#!/bin/sh
# Build only what the demo needs (rudidu and the agent simulator) and run
# it against the simulator.
set -eu
cd "$(dirname "$0")"
./scripts/deps.sh demo
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target rudidu eka-agentsim
exec ./tests/hermetic.sh ./scripts/demo.sh build
