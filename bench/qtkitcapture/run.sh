#!/usr/bin/env bash
# Builds the normal preset and runs the frame read and averaged capture benchmark; an argument sets
# how many frame reads and copies are timed, a second one how many frames the averaged capture takes.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target qtkitcapture_bench >/dev/null
exec build/default/bin/qtkitcapture_bench "$@" 2>/dev/null
