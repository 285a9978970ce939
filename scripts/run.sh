#!/usr/bin/env bash
# The main job: installs what is needed, builds the normal preset and runs the Java example against
# the simulated camera.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/examples/run-example.sh "$@"
