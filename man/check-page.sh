#!/bin/sh
# Lint one manual page and render it: fails on any mandoc message at level
# WARNING or above, on any groff warning, and on a page that renders empty
# or without its NAME section.
set -u
page=$1
name=$(basename "$page")
fail() { echo "$name: $*" >&2; exit 1; }

command -v mandoc >/dev/null 2>&1 || fail "mandoc is not installed (scripts/deps.sh installs it)"
lint=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc lint failed:
$lint"
[ -z "$lint" ] || fail "mandoc lint:
$lint"

# Strip the overstrike (bold, underline) that the terminal formats use.
text=$(mandoc -T utf8 "$page" 2>&1 | sed "s/.\x08//g") || fail "mandoc could not render it"
echo "$text" | grep -q '^NAME' || fail "mandoc rendered no NAME section"
echo "$text" | grep -q "${name%.*}" || fail "the rendered page does not name ${name%.*}"

# man-db renders through groff: it must accept the page without warnings.
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -mandoc -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff:
$warnings"
  lines=$(groff -mandoc -Tutf8 "$page" 2>/dev/null | grep -c .)
  [ "$lines" -gt 20 ] || fail "groff rendered only $lines lines"
fi
echo "$name: lint clean, renders"
