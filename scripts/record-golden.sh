#!/usr/bin/env bash
# Records the golden files of tests/golden/live by running a tool the way the
# suite runs it: a fresh home holding only .claude/settings.json, HOME and
# USERPROFILE set to it, VESK_HOME to its .vesk, the case's own seeding, and
# the working directory of the caller.
#
# Usage: scripts/record-golden.sh [--build-dir DIR] [--golden-dir DIR] [TOOL]
#
# Without TOOL it records from the stand-in: it builds the target quorl in
# DIR (default build/, configured as scripts/run-suite.sh does when new) and
# runs DIR/quorl. QUORL_BINARY is never read: a tool under test left in the
# environment must not end up in the golden files unasked; name it as TOOL.
# --golden-dir writes the files there instead of tests/golden/live (to try a
# tool without touching the recorded files).
#
# It prints the tool it records from and the tool's version line, if
# `TOOL --version` gives one, and at the end every golden file that changed:
# an exit code with its old and new value, a standard output with its old and
# new line count. Look at that list before committing the files.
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
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
build=$(absolute "$build")
golden=$(absolute "$golden")

scratch=$(mktemp -d)
homes=()
cleanup() {
  for h in "${homes[@]}"; do rm -rf "$h"; done
  rm -rf "$scratch"
}
trap cleanup EXIT

if [ -n "$tool" ]; then
  tool=$(absolute "$tool")
  if [ ! -f "$tool" ] || [ ! -x "$tool" ]; then
    echo "record-golden: no executable tool at $tool" >&2
    exit 1
  fi
  say "recording from the tool given: $tool"
else
  # The stand-in as the sources now have it, not a stale binary.
  if { [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja \
         -DGOLDEN_BUILD_TESTS=OFF -DGOLDEN_BUILD_BENCH=OFF; } >"$scratch/build.log" 2>&1 &&
     cmake --build "$build" --target quorl >>"$scratch/build.log" 2>&1; then :; else
    cat "$scratch/build.log" >&2
    echo "record-golden: could not build the stand-in in $build" >&2
    exit 1
  fi
  tool=$build/quorl
  say "recording from the stand-in: $tool"
  if [ -n "${QUORL_BINARY+set}" ]; then
    say "QUORL_BINARY is set but not used; to record from that tool, pass it: scripts/record-golden.sh \"\$QUORL_BINARY\""
  fi
fi

new_home() {
  home=$(mktemp -d)
  homes+=("$home")
  mkdir "$home/.claude"
  local slashed=${tool//\\//}
  printf '{"env":{"QUORL":"%s","LIVE":"%s live"},"hooks":{}}' "$slashed" "$slashed" \
    >"$home/.claude/settings.json"
}

# The first line of `TOOL --version`, when it exits 0 within ten seconds.
new_home
version=
if out=$(HOME=$home USERPROFILE=$home VESK_HOME=$home/.vesk timeout 10 "$tool" --version \
           </dev/null 2>/dev/null); then
  version=${out%%$'\n'*}
fi
if [ -n "$version" ]; then say "version: $version"; else say "no version line from $tool --version"; fi
say "writing $golden"
mkdir -p "$golden"
mkdir "$scratch/old"
cp -R "$golden/." "$scratch/old/"
written=()

# record NAME STDOUT_FILE ARGS...: runs "TOOL live ARGS..." in $home and
# writes NAME.exitcode (and NAME.stdout when STDOUT_FILE is "stdout").
record() {
  local name=$1 keep=$2
  shift 2
  local out=$home/.record.stdout
  local code=0
  HOME=$home USERPROFILE=$home VESK_HOME=$home/.vesk "$tool" live "$@" >"$out" 2>/dev/null </dev/null || code=$?
  printf '%s\n' "$code" >"$golden/$name.exitcode"
  written+=("$name.exitcode")
  if [ "$keep" = stdout ]; then
    cp "$out" "$golden/$name.stdout"
    written+=("$name.stdout")
  fi
  echo "$name: exit $code"
}

# One line per golden case: its golden name, whether its standard output is
# golden, the words after `live`; seed the home between new_home and record.
new_home; record list_empty stdout list
new_home; record list_psyches_empty - list-psyches
new_home; record pulse_wait_too_short - pulse-wait 10
new_home; record psyche_download_none - psyche-download testid
new_home; record clear_psyche_none - clear-psyche testid
new_home; record context_save - context-save testid inline-summary

new_home
mkdir -p "$home/.vesk/psyches/tracked"
printf 'test context' >"$home/.vesk/psyches/tracked/testid.md"
record psyche_download_exists - psyche-download testid

# Lines, counting a last line without its line break.
line_count() {
  local n
  n=$(wc -l <"$1")
  if [ -s "$1" ] && [ -n "$(tail -c 1 "$1")" ]; then n=$((n + 1)); fi
  if [ "$n" = 1 ]; then echo "1 line"; else echo "$n lines"; fi
}

changes=()
for file in "${written[@]}"; do
  old=$scratch/old/$file new=$golden/$file
  if [ -f "$old" ] && cmp -s "$old" "$new"; then continue; fi
  case $file in
    *.exitcode)
      if [ -f "$old" ]; then from=$(cat "$old"); else from="(none)"; fi
      changes+=("$file: $from -> $(cat "$new")") ;;
    *)
      if [ -f "$old" ]; then from=$(line_count "$old"); else from="(none)"; fi
      changes+=("$file: $from -> $(line_count "$new")") ;;
  esac
done
if [ ${#changes[@]} -eq 0 ]; then
  say "no golden file changed"
else
  say "golden files changed (check them before committing):"
  printf '  %s\n' "${changes[@]}"
fi
