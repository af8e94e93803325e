#!/usr/bin/env bash
# Records the golden files of tests/golden/live by running the tool the way the
# suite runs it: a fresh home holding only .claude/settings.json, HOME and
# USERPROFILE set to it, VESK_HOME to its .vesk, the case's own seeding, and
# the working directory of the caller.
# Usage: scripts/record-golden.sh [TOOL]   (default: $QUORL_BINARY, else build/quorl)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-${QUORL_BINARY:-$root/build/quorl}}
case $tool in /*) ;; *) tool=$PWD/$tool ;; esac
if [ ! -x "$tool" ]; then
  echo "record-golden: no executable tool at $tool (build the quorl target first)" >&2
  exit 1
fi
golden=$root/tests/golden/live
mkdir -p "$golden"

homes=()
cleanup() { for h in "${homes[@]}"; do rm -rf "$h"; done; }
trap cleanup EXIT

new_home() {
  home=$(mktemp -d)
  homes+=("$home")
  mkdir "$home/.claude"
  local slashed=${tool//\\//}
  printf '{"env":{"QUORL":"%s","LIVE":"%s live"},"hooks":{}}' "$slashed" "$slashed" \
    >"$home/.claude/settings.json"
}

# record NAME STDOUT_FILE ARGS...: runs "TOOL live ARGS..." in $home and
# writes NAME.exitcode (and NAME.stdout when STDOUT_FILE is "stdout").
record() {
  local name=$1 keep=$2
  shift 2
  local out=$home/.record.stdout
  local code=0
  HOME=$home USERPROFILE=$home VESK_HOME=$home/.vesk "$tool" live "$@" >"$out" 2>/dev/null </dev/null || code=$?
  printf '%s\n' "$code" >"$golden/$name.exitcode"
  if [ "$keep" = stdout ]; then cp "$out" "$golden/$name.stdout"; fi
  echo "$name: exit $code"
}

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
