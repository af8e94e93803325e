#!/usr/bin/env bash
# The tool developer's entry: builds the suite and the stand-in, checks the
# tool under test, says which one it is, and runs the suite against it with
# the explanation of failures and limits on each tool run switched on.
#
# Usage: [QUORL_BINARY=path/to/quorl] scripts/run-suite.sh [golden_live arguments...]
#
# QUORL_BINARY names the tool (default: the stand-in built here); a path with
# a directory in it is taken from the directory this script is called from, a
# bare name is looked up on PATH. GOLDEN_BUILD_DIR names the build tree
# (default: build/ of the project). Unless they are set, GOLDEN_EXPLAIN=1,
# GOLDEN_TOOL_TIMEOUT=10 and GOLDEN_TOOL_OUTPUT_LIMIT=1M are set: the
# stand-in's slowest case takes under 0.1 s and its largest output is under
# 1 KiB, so only a hung or flooding tool meets them, and it fails its case in
# seconds instead of holding the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf 'run-suite: %s\n' "$*"; }
stop() { printf 'run-suite: %s\n' "$*" >&2; exit 1; }
# The path from the caller's directory, written plainly (no "." or "..").
absolute() { realpath -ms -- "$1"; }

build=$(absolute "${GOLDEN_BUILD_DIR:-$root/build}")

bash "$root/scripts/install-deps.sh" build

# Quiet unless it fails: the build's own output then says why.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if { [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja \
       -DGOLDEN_BUILD_TESTS=OFF -DGOLDEN_BUILD_BENCH=OFF; } >"$log" 2>&1 &&
   cmake --build "$build" --target golden_live >>"$log" 2>&1; then :; else
  cat "$log" >&2
  stop "could not build golden_live in $build (output above)"
fi

# The tool, as an absolute path, so that it means the same wherever the suite
# runs it.
if [ -n "${QUORL_BINARY+set}" ]; then
  case $QUORL_BINARY in
    */*) tool=$(absolute "$QUORL_BINARY") ;;
    '') stop "QUORL_BINARY is set but empty: name the tool to test, or unset it to test the stand-in" ;;
    *) tool=$(type -P -- "$QUORL_BINARY") || stop "no tool named $QUORL_BINARY on PATH (QUORL_BINARY)" ;;
  esac
  origin="QUORL_BINARY"
else
  tool=$build/quorl
  origin="the stand-in"
fi
[ -e "$tool" ] || stop "no tool at $tool ($origin)"
{ [ -f "$tool" ] && [ -x "$tool" ]; } || stop "the tool at $tool is not an executable file ($origin)"
say "tool: $tool ($origin)"

# Its version line (asked in a throw-away home, given ten seconds), or why
# there is none.
if version=$(bash "$root/scripts/tool-version.sh" "$tool"); then
  say "version: $version"
else
  say "version: none ($version)"
fi

# The settings of the run, each with where it comes from.
setting() {
  local name=$1 default=$2
  if [ -n "${!name+set}" ]; then
    say "$name=${!name} (yours)"
  else
    export "$name=$default"
    say "$name=$default (this script's default; set it to change it)"
  fi
}
setting GOLDEN_EXPLAIN 1
setting GOLDEN_TOOL_TIMEOUT 10
setting GOLDEN_TOOL_OUTPUT_LIMIT 1M

# exec leaves no shell to run the exit trap: the log goes first.
rm -f "$log"
trap - EXIT
QUORL_BINARY=$tool exec "$build/golden_live" "$@"
