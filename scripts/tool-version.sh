#!/usr/bin/env bash
# Prints the first line of `TOOL --version` and succeeds; when there is none,
# prints why (`--version` exited 2, did not end within 10 s, printed nothing)
# and fails. Used by run-suite.sh and record-golden.sh.
#
# Usage: scripts/tool-version.sh TOOL
#
# The tool runs in a throw-away home (HOME, USERPROFILE, VESK_HOME and the
# working directory), so that the user's own is not touched, in a session of
# its own writing to a file rather than a pipe. After ten seconds, or once it
# has ended, everything left in its process group is killed: a tool that
# hangs, or leaves a child behind holding its output, cannot hold the caller.
set -euo pipefail
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
(cd "$home" && HOME=$home USERPROFILE=$home VESK_HOME=$home/.vesk exec setsid "$tool" --version \
   >"$home/.version" 2>/dev/null </dev/null) &
pid=$!
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
code=0
if kill -0 "$pid" 2>/dev/null; then code=timeout; fi
kill -KILL -- "-$pid" 2>/dev/null || true
if [ "$code" = timeout ]; then wait "$pid" 2>/dev/null || true; else wait "$pid" || code=$?; fi
version=
if [ "$code" = 0 ]; then version=$(head -n 1 "$home/.version"); fi
if [ -n "$version" ]; then
  printf '%s\n' "$version"
  exit 0
elif [ "$code" = timeout ]; then
  echo "\`--version\` did not end within 10 s"
elif [ "$code" -ne 0 ]; then
  echo "\`--version\` exited $code"
else
  echo "\`--version\` printed nothing"
fi
exit 1
