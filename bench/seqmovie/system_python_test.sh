#!/bin/sh
# Runs the benchmark as a command on a small sequence, with a python3 first on PATH that is not
# Debian's: the script must run with the Python scripts/install-deps.sh provides (/usr/bin/python3,
# which has python3-pil), whatever PATH says.
#   system_python_test.sh BENCH_SCRIPT SEQMOVIE
set -e
decoy=$(mktemp -d)
trap 'rm -rf "$decoy"' EXIT
printf '#!/bin/sh\necho "a python3 other than Debian'"'"'s ran" >&2\nexit 3\n' >"$decoy/python3"
chmod +x "$decoy/python3"
out=$(PATH="$decoy:$PATH" "$1" "$2" 20)
echo "$out"
echo "$out" | grep -q "^ratio = "
