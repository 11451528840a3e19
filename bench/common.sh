# Shared by the whole-process benchmarks; sourced, with $src set to the
# source tree.

# bench_build BUILD TARGET...: configures BUILD (RelWithDebInfo) when it is
# not a build directory yet, and builds the targets.
bench_build() {
  _build=$1
  shift
  [ -f "$_build/build.ninja" ] || [ -f "$_build/Makefile" ] ||
    cmake -S "$src" -B "$_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$_build" --target "$@" >/dev/null
}

# bench_cc BUILD NAME...: compiles bench/NAME.c into BUILD/bench/NAME with
# the C compiler ($CC, or cc).
bench_cc() {
  _build=$1
  shift
  mkdir -p "$_build/bench"
  for _name; do
    ${CC:-cc} -O2 -o "$_build/bench/$_name" "$src/bench/$_name.c"
  done
}
