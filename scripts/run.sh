#!/usr/bin/env bash
# The main job: installs what is needed, builds the normal preset and runs the end-to-end example
# against the simulated cameras and video device: shots from the Canon camera (libEosLink) and the
# Nikon camera (through CamHelper), a video frame (libFrameGrab), a movie of them (SeqMovie), a frame
# read back (libClipRead) and the movie exported (MovieRecode).
#
#   scripts/run.sh [-v] [output-folder]     (default build/default/example-output)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/examples/run-endtoend-example.sh "$@"
