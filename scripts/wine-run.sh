#!/bin/sh
# Runs a Windows program under Wine for ctest (the cross build's emulator).
# Wine's output goes to a file, copied out once the program has ended: a
# process it started and left running, such as a Wine service started late,
# inherits that file instead of ctest's pipe, so it cannot keep ctest waiting.
# Usage: wine-run.sh WINE PROGRAM [ARGUMENTS...]
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
"$wine" "$@" >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
exit "$status"
