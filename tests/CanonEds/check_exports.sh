#!/bin/sh
# check_exports.sh <library> <native prefix> [<name>...]
# The library's dynamic symbol table defines natives beginning with the prefix and exactly the names
# given, nothing else (no host seam, no C++ helpers or template instances). Prints what differs.
lib=$1
prefix=$2
shift 2
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u) || exit 1
status=0
if ! printf '%s\n' "$symbols" | grep -q "^$prefix"; then
  echo "no natives $prefix* in $lib"
  status=1
fi
for name in "$@"; do
  if ! printf '%s\n' "$symbols" | grep -qx "$name"; then
    echo "missing: $name"
    status=1
  fi
done
for symbol in $symbols; do
  case $symbol in
    "$prefix"*) continue ;;
  esac
  allowed=0
  for name in "$@"; do
    [ "$symbol" = "$name" ] && allowed=1
  done
  if [ $allowed = 0 ]; then
    echo "exported but not public: $symbol"
    status=1
  fi
done
[ $status = 0 ] && echo "$lib exports its natives and: $*"
exit $status
