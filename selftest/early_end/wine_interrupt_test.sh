#!/usr/bin/env bash
# Under Wine: Ctrl-C reaching golden_live.exe while two tools hang. Wine turns
# a SIGINT to the Unix process of a Windows program into CTRL_C_EVENT for its
# console handlers (GenerateConsoleCtrlEvent does not reach them under Wine),
# so the console-control path runs as on Windows: the suite ends the tools'
# job objects, removes the sandbox homes, closes the report and exits with
# STATUS_CONTROL_C_EXIT, which Wine shows as status 58 (its low byte).
# Usage: wine_interrupt_test.sh GOLDEN_LIVE_EXE FAKE_QUORL_EXE
set -euo pipefail
golden=$1
fake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/wine_interrupt.XXXXXX")
suite_pid=
cleanup() {
  [[ -z $suite_pid ]] || kill -KILL "$suite_pid" 2>/dev/null || true
  pkill -KILL -f "$(basename "$work")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
winpath() { winepath -w "$1" 2>/dev/null; }

# Waits for a condition, checking often, with a generous guard against a hang.
wait_for() {
  local guard=$((SECONDS + 60))
  until eval "$1"; do
    ((SECONDS < guard)) || return 1
    sleep 0.05
  done
}

mkdir "$work/tmp" "$work/tool"
# A copy of its own, so that only this test's tools carry its path.
cp "$fake" "$work/tool/fake_quorl.exe"
printf '[*]\nwrite home ready x\nsleep 100000\n' >"$work/script"
# Wine takes TMP and TEMP from its prefix, not from the Unix environment, so
# they are set inside the Windows side.
wine cmd /c "set TMP=$(winpath "$work/tmp")&& set TEMP=$(winpath "$work/tmp")&& set QUORL_BINARY=$(winpath "$work/tool/fake_quorl.exe")&& set FAKE_QUORL_SCRIPT=$(winpath "$work/script")&& set GOLDEN_TEST_THREADS=&& $(winpath "$golden") --test-threads=2 --logfile $(winpath "$work/log")" \
  </dev/null >"$work/out" 2>"$work/err" &
wine_pid=$!

# This test's processes whose program name ends in $1 (Wine shows a program
# by its Windows or its Unix path).
pids_of() {
  local pid first
  for pid in $(pgrep -f "$(basename "$work")"); do
    first=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1)
    [[ $first == *"$1" ]] && echo "$pid"
  done
  return 0
}

ready() { [[ $(find "$work/tmp" -name ready 2>/dev/null | wc -l) -ge 2 ]]; }
wait_for ready || fail "the tools did not start: $(cat "$work/err")"
suite_pid=$(pids_of golden_live.exe)
[[ -n $suite_pid ]] || fail "no golden_live.exe process found"
tools_before=$(pids_of fake_quorl.exe | wc -l)
((tools_before >= 2)) || fail "expected two running tools, found $tools_before"

kill -INT "$suite_pid"
status=0
wait "$wine_pid" || status=$?
suite_pid=
[[ $status == 58 ]] || fail "status $status, expected 58 (0xC000013A); stderr: $(cat "$work/err")"

running=$(sed -n 's/^running \([0-9]*\) tests$/\1/p' "$work/out")
expected=$(printf '\nrunning %s tests\n\ntest run interrupted: 0 of %s tests finished\n\nx' "$running" "$running")
[[ "$(cat "$work/out"; printf x)" == "$expected" ]] || fail "report: $(cat "$work/out")"
[[ ! -s "$work/log" ]] || fail "log: $(cat "$work/log")"
[[ -z $(ls -A "$work/tmp") ]] || fail "left in TMP: $(ls -A "$work/tmp")"
tools_gone() { [[ -z $(pids_of fake_quorl.exe) ]]; }
wait_for tools_gone || fail "tools still running: $(pids_of fake_quorl.exe)"

# The run's own time limit: the JUnit file gives each case it cut off the
# cause the line on standard error gives, not a Ctrl-C that never came.
status=0
wine cmd /c "set TMP=$(winpath "$work/tmp")&& set TEMP=$(winpath "$work/tmp")&& set QUORL_BINARY=$(winpath "$work/tool/fake_quorl.exe")&& set FAKE_QUORL_SCRIPT=$(winpath "$work/script")&& set GOLDEN_TEST_THREADS=&& set GOLDEN_RUN_TIMEOUT=2&& set GOLDEN_JUNIT_PATH=$(winpath "$work/junit.xml")&& $(winpath "$golden") --test-threads=2" \
  </dev/null >"$work/out" 2>"$work/err" || status=$?
[[ $status == 124 ]] || fail "time limit: status $status, expected 124; stderr: $(cat "$work/err")"
grep -q "^error: the run's time limit (GOLDEN_RUN_TIMEOUT=2 seconds) was reached with 0 of " "$work/err" ||
  fail "time limit: stderr: $(cat "$work/err")"
cut_off=$(grep -o "<error [^>]*>[^<]*" "$work/junit.xml" | sed 's/^<error [^>]*>//')
[[ -n $cut_off ]] || fail "time limit: no case cut off in $(cat "$work/junit.xml")"
while read -r text; do
  [[ $text == "the run&apos;s time limit (GOLDEN_RUN_TIMEOUT=2 seconds) was reached after "*", while this test was running"* ]] ||
    fail "time limit: a case cut off says: $text"
done <<<"$cut_off"
wait_for tools_gone || fail "time limit: tools still running: $(pids_of fake_quorl.exe)"
echo "passed: status 58, report closed, homes removed, tools ended; the time limit named in the JUnit file"
