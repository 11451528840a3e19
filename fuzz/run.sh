#!/bin/sh
# Long fuzz runs: fuzz/run.sh [SECONDS]   (default 600)
#
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, then runs each target for its
# share of SECONDS of wall time, each in its own IPC and mount namespace
# (tests/hermetic.sh; run as root), starting from the committed seeds plus
# what earlier runs found (build-fuzz/fuzz-work/corpus/). Prints each
# target's executions and the total; exits 1 on any crash, leak, time-out or
# sanitizer report, whose input lands in build-fuzz/fuzz-work/artifacts/.
#
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_TARGETS (all four),
# FUZZ_JOBS (targets run at once, default 1; each then gets a longer
# share), FUZZ_NICE (10).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-"reply execute channel cli"}
jobs=${FUZZ_JOBS:-1}
niceness=${FUZZ_NICE:-10}

case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
case $jobs in '' | *[!0-9]* | 0) echo "FUZZ_JOBS must be a positive number" >&2; exit 2 ;; esac

if ! command -v clang++ >/dev/null 2>&1 ||
   ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "installing: clang libclang-rt-dev"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
  # The libFuzzer runtime comes with clang, or in its own package.
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      "libclang-rt-$(clang++ --version | sed -n 's/.*version \([0-9]*\).*/\1/p;q')-dev" >/dev/null
fi
./scripts/deps.sh

launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DRUDIDU_FUZZ=ON -DRUDIDU_TESTS=OFF -DRUDIDU_BENCH=OFF $launcher >/dev/null
set --
for t in $targets; do set -- "$@" "${t}_fuzz"; done
nice -n "$niceness" cmake --build "$build" --target "$@"

work=$(cd "$build" && pwd)/fuzz-work
mkdir -p "$work/artifacts"
count=$(echo $targets | wc -w)
batches=$(( (count + jobs - 1) / jobs ))
share=$(( seconds / batches ))
[ "$share" -ge 1 ] || share=1

run_one() {
  t=$1
  mkdir -p "$work/corpus/$t" "$work/tmp/$t"
  log="$work/$t.log"
  # The scratch files of the target go to its own directory, removed after.
  TMPDIR="$work/tmp/$t" tests/hermetic.sh nice -n "$niceness" "$build/fuzz/${t}_fuzz" \
      -max_total_time="$share" -timeout=20 -rss_limit_mb=4096 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" \
      "$work/corpus/$t" "$PWD/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  rm -rf "$work/tmp/$t"
  return $rc
}

echo "fuzzing $targets for ${share}s each (logs in $work)"
failed=""
running=0
for t in $targets; do
  ( run_one "$t" && echo ok >"$work/$t.result" || echo failed >"$work/$t.result" ) &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait; running=0; fi
done
wait

total=0
for t in $targets; do
  log="$work/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  runs=${runs:-0}
  total=$((total + runs))
  result=$(cat "$work/$t.result" 2>/dev/null || echo failed)
  printf '%-8s %12s executions  %s\n' "$t" "$runs" "$result"
  if [ "$result" != ok ]; then
    failed="$failed $t"
    grep -E 'ERROR|SUMMARY|Test unit written|fuzz:' "$log" | head -n 20 >&2 || true
  fi
done
printf '%-8s %12s executions\n' total "$total"
if [ -n "$failed" ]; then
  echo "FAILED:$failed (inputs in $work/artifacts)" >&2
  exit 1
fi
