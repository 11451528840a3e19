#!/bin/sh
# The demo: start the simulator, run rudidu against it, stop it.
set -eu
build=${1:-build}
rudidu=$build/rudidu
sim=$build/sim/eka-agentsim
echo "(simulator not built yet)"
