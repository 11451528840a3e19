#!/bin/sh
# Build everything and run every test: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -eu
cd "$(dirname "$0")"
./scripts/deps.sh
jobs=$(nproc)
for variant in build:OFF build-asan:ON; do
  dir=${variant%%:*} sanitize=${variant##*:}
  cmake -S . -B "$dir" -G Ninja -DRUDIDU_WERROR=ON -DRUDIDU_SANITIZE="$sanitize" \
        -DRUDIDU_BENCH="$( [ "$sanitize" = ON ] && echo OFF || echo ON )" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$((jobs * 2))" --output-on-failure)
done
