#!/usr/bin/env bash
# Builds the normal preset and runs the movie reader benchmark (arguments go to it: --keep DIR keeps
# the movies it makes for the next run).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target moviereader_bench >/dev/null
exec build/default/bin/moviereader_bench "$@"
