#!/bin/sh
# The layers call strictly downward: no archive may need a symbol that a
# higher layer defines (such a call links inside rudidu, but not in libeka
# alone, and it turns the layering upside down).
#
#   layering_test.sh LOWEST.a ... HIGHEST.a
#   layering_test.sh --self-test      (the check catches an upward call)
set -eu

# Global symbols an archive defines, or needs and does not define itself.
defined() { nm -g -P --defined-only "$1" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u; }
needed() {
  nm -g -P --undefined-only "$1" | awk 'NF >= 2 && $1 !~ /:$/ {print $1}' | sort -u |
    comm -23 - "$tmp/defined.$$"
}

check() {
  failed=0
  while [ $# -gt 1 ]; do
    low=$1
    shift
    defined "$low" >"$tmp/defined.$$"
    needed "$low" >"$tmp/needed.$$"
    for high in "$@"; do
      up=$(defined "$high" | comm -12 "$tmp/needed.$$" -)
      if [ -n "$up" ]; then
        echo "$(basename "$low") calls up into $(basename "$high"):"
        printf '  %s\n' $up
        failed=1
      fi
    done
  done
  return $failed
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ "${1:-}" = --self-test ]; then
  cc=${CC:-cc}
  mkdir "$tmp/fixture"
  cd "$tmp/fixture"
  printf 'int high_debug(void);\nint low_fn(void) { return high_debug(); }\n' >low.c
  printf 'int low_fn(void);\nint high_debug(void) { return 1; }\nint high_fn(void) { return low_fn(); }\n' >high.c
  printf 'int low_fn(void) { return 0; }\n' >low_clean.c
  for f in low high low_clean; do $cc -c -o $f.o $f.c && ar rc lib$f.a $f.o; done
  if check liblow_clean.a libhigh.a >/dev/null; then :; else
    echo "self-test: a downward call was reported"; exit 1
  fi
  if out=$(check liblow.a libhigh.a); then
    echo "self-test: the upward call low_fn -> high_debug was not reported"; exit 1
  fi
  echo "$out" | grep -q high_debug || { echo "self-test: wrong report: $out"; exit 1; }
  echo "layering check catches an upward call"
  exit 0
fi

check "$@"
echo "layering ok: $(for a in "$@"; do basename "$a"; done | tr '\n' ' ')"
