#!/bin/sh
# Every eka_*/voza_* function declared in the public headers is exported by
# the executable, and nothing else of ours is.
set -eu
bin=$1 include=$2
want=$(sed -n 's/^EKA_API[^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' "$include"/*.h | sort -u)
have=$(nm -D --defined-only "$bin" | awk '{print $3}' | sort -u)
missing=$(printf '%s\n' "$want" | comm -23 - "$(printf '%s\n' "$have" > /tmp/exports.$$; echo /tmp/exports.$$)")
extra=$(grep -E '^(rudidu_|eka::|_Z)' /tmp/exports.$$ || true)
rm -f /tmp/exports.$$
[ -z "$missing" ] || { echo "not exported:"; echo "$missing"; exit 1; }
[ -z "$extra" ] || { echo "exported by mistake:"; echo "$extra"; exit 1; }
echo "exports ok: $(printf '%s\n' "$want" | wc -l) functions"
