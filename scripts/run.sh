#!/usr/bin/env bash
# The main job: installs what is needed, builds the normal preset and runs the Java examples against
# the simulated camera and the simulated video capture device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build/default/examples/run-example.sh "$@"
build/default/examples/run-camhelper-example.sh "$@"
exec build/default/examples/run-capture-example.sh "$@"
