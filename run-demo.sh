#!/bin/sh
# Build everything and run the main job against the bundled agent simulator.
set -eu
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
exec ./tests/hermetic.sh ./scripts/demo.sh build
