#!/usr/bin/env bash
# Builds the normal preset and runs the helper's round-trip and live-view benchmark; an argument
# sets how many round trips are timed (a tenth as many live-view frames).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target camhelper_bench >/dev/null
exec build/default/bin/camhelper_bench "$@"
