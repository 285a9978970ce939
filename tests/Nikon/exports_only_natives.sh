#!/bin/sh
# A JNI library exports its natives (names beginning with the given prefix) and nothing else, so that
# several bridges load into one virtual machine each with its own records and log routine.
lib="$1"
prefix="$2"
others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v "^$prefix")
if [ -n "$others" ]; then
    echo "$lib exports besides its natives:"
    echo "$others"
    exit 1
fi
nm -D --defined-only "$lib" | grep -q " $prefix" || { echo "$lib exports no natives"; exit 1; }
