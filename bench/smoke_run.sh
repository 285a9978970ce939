#!/bin/sh
# Runs a benchmark once, on a tiny size, to show that it still runs: passes when the command ends
# with status 0 and its output holds a line matching PATTERN (an extended regular expression). Its
# figures are not checked.
#   smoke_run.sh PATTERN COMMAND [ARGUMENT...]
pattern=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
    echo "smoke run: the benchmark ended with status $status" >&2
    exit 1
fi
if ! printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
    echo "smoke run: no line matching '$pattern'" >&2
    exit 1
fi
