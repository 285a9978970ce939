#!/usr/bin/env bash
# Builds the normal preset and runs the live-view fetch benchmark; an argument sets how many seconds
# its rounds run.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
build=build/default
exec java -Djava.library.path="$build/lib" \
    -cp "$build/bench/liveview/liveview-bench.jar:$build/java/canon/canon.jar" LiveViewBench "$@"
