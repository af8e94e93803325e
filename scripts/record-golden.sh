#!/usr/bin/env bash
# Records the golden files of tests/golden/live by running the suite itself
# against a tool with GOLDEN_RECORD_DIR set: each case seeds its home and runs
# the tool as always, and every golden file it asks for is answered by the
# tool's actual exit code or standard output, written as a candidate. The
# candidates are then compared with the golden files and copied over them.
# A new case is recorded without any edit here.
#
# Usage: scripts/record-golden.sh [--build-dir DIR] [--golden-dir DIR] [TOOL]
#
# It builds golden_live in DIR (default build/, configured as
# scripts/run-suite.sh does when new). Without TOOL it records from the
# stand-in built there too, DIR/quorl. QUORL_BINARY is never read: a tool
# under test left in the environment must not end up in the golden files
# unasked; name it as TOOL. --golden-dir writes the files there instead of
# tests/golden/live (to try a tool without touching the recorded files).
#
# It prints the tool it records from and the tool's version line, if
# `TOOL --version` gives one, a line per recorded exit code, the suite's
# report when a case failed while recording, and at the end every golden
# file that changed: an exit code with its old and new value, a standard
# output with its old and new line count. Look at that list before
# committing the files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf 'record-golden: %s\n' "$*"; }
usage() {
  echo "usage: scripts/record-golden.sh [--build-dir DIR] [--golden-dir DIR] [TOOL]" >&2
  exit 2
}

build=$root/build
golden=$root/tests/golden/live
tool=
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --golden-dir) [ $# -ge 2 ] || usage; golden=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "record-golden: unknown option $1" >&2; usage ;;
    *) [ -z "$tool" ] || usage; tool=$1; shift ;;
  esac
done
absolute() { realpath -ms -- "$1"; }
build=$(absolute "$build")
golden=$(absolute "$golden")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -n "$tool" ]; then
  tool=$(absolute "$tool")
  if [ ! -f "$tool" ] || [ ! -x "$tool" ]; then
    echo "record-golden: no executable tool at $tool" >&2
    exit 1
  fi
fi

# The suite (and the stand-in) as the sources now have them, not stale binaries.
targets=(golden_live golden_tool_version)
[ -n "$tool" ] || targets+=(quorl)
if { [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja \
       -DGOLDEN_BUILD_TESTS=OFF -DGOLDEN_BUILD_BENCH=OFF; } >"$scratch/build.log" 2>&1 &&
   cmake --build "$build" --target "${targets[@]}" >>"$scratch/build.log" 2>&1; then :; else
  cat "$scratch/build.log" >&2
  echo "record-golden: could not build ${targets[*]} in $build" >&2
  exit 1
fi

if [ -n "$tool" ]; then
  say "recording from the tool given: $tool"
else
  tool=$build/quorl
  say "recording from the stand-in: $tool"
  if [ -n "${QUORL_BINARY+set}" ]; then
    say "QUORL_BINARY is set but not used; to record from that tool, pass it: scripts/record-golden.sh \"\$QUORL_BINARY\""
  fi
fi

# The first line of `TOOL --version`, when it exits 0 within ten seconds
# (asked as a case runs the tool: its whole process tree ends with it).
if version=$("$build/golden_tool_version" "$tool"); then
  say "version: $version"
else
  say "no version line from $tool --version"
fi

# Every case runs: those that read no golden file write no candidate.
candidates=$scratch/candidates
mkdir "$candidates"
status=0
QUORL_BINARY=$tool GOLDEN_RECORD_DIR=$candidates "$build/golden_live" --color never \
  >"$scratch/suite.log" 2>&1 </dev/null || status=$?

shopt -s nullglob
recorded=("$candidates"/*.exitcode)
for file in "${recorded[@]}"; do
  echo "$(basename "$file" .exitcode): exit $(cat "$file")"
done
if [ "$status" -ne 0 ]; then
  cat "$scratch/suite.log"
  if [ ${#recorded[@]} -eq 0 ]; then
    echo "record-golden: the suite recorded nothing (status $status, report above)" >&2
    exit 1
  fi
  say "cases failed while recording (report above); what they recorded is used all the same"
fi

say "writing $golden"
mkdir -p "$golden"

# Lines, counting a last line without its line break.
line_count() {
  local n
  n=$(wc -l <"$1")
  if [ -s "$1" ] && [ -n "$(tail -c 1 "$1")" ]; then n=$((n + 1)); fi
  if [ "$n" = 1 ]; then echo "1 line"; else echo "$n lines"; fi
}

changes=()
for new in "$candidates"/*; do
  file=$(basename "$new") old=$golden/$(basename "$new")
  if [ -f "$old" ] && cmp -s "$old" "$new"; then continue; fi
  case $file in
    *.exitcode)
      if [ -f "$old" ]; then from=$(cat "$old"); else from="(none)"; fi
      changes+=("$file: $from -> $(cat "$new")") ;;
    *)
      if [ -f "$old" ]; then from=$(line_count "$old"); else from="(none)"; fi
      changes+=("$file: $from -> $(line_count "$new")") ;;
  esac
  cp "$new" "$old"
done
# A golden file no case asked for: its case is gone or failed before reading it.
for old in "$golden"/*; do
  [ -e "$candidates/$(basename "$old")" ] || say "not recorded by any case, left as it was: $(basename "$old")"
done
if [ ${#changes[@]} -eq 0 ]; then
  say "no golden file changed"
else
  say "golden files changed (check them before committing):"
  printf '  %s\n' "${changes[@]}"
fi
