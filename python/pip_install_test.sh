#!/bin/sh
# pip installs the binding offline, with Debian's setuptools, into a fresh
# virtual environment made with --system-site-packages; the installed
# package imports, carries py.typed and its version, and finds libeka.
#
#   pip_install_test.sh PYTHON SOURCE_DIR LIBEKA VERSION
set -eu
python=$1 src=$2 libeka=$3 version=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

# A copy: pip builds in the source tree, which must stay clean.
mkdir "$tmp/src"
cp -R "$src/pyproject.toml" "$src/README.md" "$src/eka" "$tmp/src/"
"$python" -m venv --system-site-packages "$tmp/env" || fail "venv"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$tmp/env/bin/pip" install --no-index --no-build-isolation "$tmp/src" >"$tmp/pip.log" 2>&1 ||
  { cat "$tmp/pip.log"; fail "pip install"; }
cd "$tmp"
EKA_LIBRARY=$libeka "$tmp/env/bin/python" - "$tmp/env" "$version" <<'PY' || fail "the installed package"
import importlib.metadata, pathlib, sys
import eka
env, version = pathlib.Path(sys.argv[1]), sys.argv[2]
where = pathlib.Path(eka.__file__).resolve()
assert env.resolve() in where.parents, f"imported from {where}, not the venv"
assert (where.parent / "py.typed").is_file(), "py.typed missing"
assert eka.__version__ == version == importlib.metadata.version("eka"), (eka.__version__, version)
assert issubclass(eka.Timeout, TimeoutError) and issubclass(eka.AgentGone, ConnectionError)
print(f"pip installed eka {eka.__version__} into {env}")
PY
