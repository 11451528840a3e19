#!/bin/sh
# A shared library carries the expected SONAME and exports exactly the
# functions that its public headers declare, each under the library's
# symbol version.
#
#   library_exports_test.sh LIBRARY SONAME VERSION_NODE HEADER...
set -eu
lib=$1 soname=$2 node=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

have_soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$have_soname" = "$soname" ] || { echo "SONAME is '$have_soname', not '$soname'"; exit 1; }

sed -n 's/^EKA_API[^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' "$@" | sort -u >"$tmp/want"
[ -s "$tmp/want" ] || { echo "no functions found in $*"; exit 1; }
# Defined dynamic symbols except the version node itself (type A).
nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' >"$tmp/versioned"
sed 's/@.*//' "$tmp/versioned" | sort -u >"$tmp/have"

missing=$(comm -23 "$tmp/want" "$tmp/have")
extra=$(comm -13 "$tmp/want" "$tmp/have")
unversioned=$(grep -v "@@$node\$" "$tmp/versioned" || true)
[ -z "$missing" ] || { echo "not exported:"; echo "$missing"; exit 1; }
[ -z "$extra" ] || { echo "exported by mistake:"; echo "$extra"; exit 1; }
[ -z "$unversioned" ] || { echo "not under version $node:"; echo "$unversioned"; exit 1; }
echo "$(basename "$lib"): $soname, $(wc -l <"$tmp/want") functions under $node"
