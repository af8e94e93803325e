#!/usr/bin/env bash
# The installed CI job while it asks the tool its version, with a tool that
# hangs on `--version` too: TIME_LIMIT, shorter than the question's own ten
# seconds, ends the job there (status 124, no case run, the JUnit file says
# so); SIGTERM to the job stops the question at once (status 143, no case
# run), and when the job has ended neither the version helper nor anything
# the tool started is left, nor a file in TMPDIR.
# Usage: ci_probe_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }
# shellcheck source-path=SCRIPTDIR source=skips.sh
source "$(dirname "$0")/skips.sh"
# shellcheck source-path=SCRIPTDIR source=installed_lib.sh
source "$(dirname "$0")/installed_lib.sh"

cmake --install "$build_dir" --prefix "$work/opt" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
job_script=$work/opt/share/golden_live/ci-job.sh
mkdir -p "$work/job/tmp"
# Every run of it never ends; it says its arguments on READY_FIFO, which it
# and a child of its own hold open until they end. The FIFO is outside the
# tool's home, so the job runs unconfined (the question is confined as the
# cases are, which another test checks).
tool=$work/hang
cat >"$tool" <<'TOOL'
#!/bin/sh
exec 3>"$READY_FIFO"
echo "$*" >&3
sleep 600 &
exec sleep 600
TOOL
chmod 755 "$tool"
fifo=$work/ready
mkfifo "$fifo"
report=$work/job/report.xml

# start_job TITLE [VAR=VALUE...]: the job in the background ($job_pid, its
# output in $work/job.out) on the hanging tool; returns once the tool is
# asked its version. Returns 1 when it never was.
start_job() {
  local title=$1 asked
  shift
  exec 5< <(exec timeout 120 cat "$fifo")
  (cd "$work/job" && exec env -i PATH=/usr/bin:/bin HOME="$work/job" TMPDIR="$work/job/tmp" REPORT="$report" \
    QUORL_BINARY="$tool" READY_FIFO="$fifo" GOLDEN_CONFINE=0 "$@" bash "$job_script" >"$work/job.out" 2>&1 </dev/null) &
  job_pid=$!
  if read -r -t 60 -u 5 asked && [ "$asked" = --version ]; then return 0; fi
  failed "$title: the tool was not asked its version within 60 s:"$'\n'"$(cat "$work/job.out")"
  kill -- "$job_pid" 2>/dev/null
  return 1
}
# job_ended TITLE STATUS LAST_LINE: the job ended with STATUS and LAST_LINE;
# nothing it started is left, and the tool was never run for a case.
job_ended() {
  local status=0 more left
  wait "$job_pid" || status=$?
  # Looked at the moment the job has ended: nothing may still be ending.
  pgrep -f -- "$tool" >/dev/null && failed "$1: the tool outlived the job: $(pgrep -a -f -- "$tool")"
  [ "$status" = "$2" ] && [ "$(tail -n 1 "$work/job.out")" = "$3" ] ||
    failed "$1: status $status"$'\n'"$(cat "$work/job.out")"
  if grep -qF 'did not end within' "$work/job.out"; then failed "$1: the question ran to its own limit"; fi
  more=
  read -r -t 60 -u 5 more && failed "$1: the tool ran again: $more"
  (($? < 128)) || failed "$1: the tool outlived the job by 60 s"
  exec 5<&-
  left=$(ls -A "$work/job/tmp")
  [ -z "$left" ] || failed "$1: left in TMPDIR: $left"
}

# The time limit counts the question: it ends the job before any case. (4 s:
# far below the question's own 10 s, and time enough to reach it when loaded.)
if start_job "time limit" TIME_LIMIT=4; then
  job_ended "time limit" 124 "ci-job: time limit: TIME_LIMIT=4 s ended the run before any case: asking the tool for\
 its version took it all"
  valid_junit "time limit" "$report"
  [ "$(xmllint --xpath 'string(//testcase/error/@type)' "$report")" = timeout ] ||
    failed "time limit: the JUnit file does not say the limit ended the run:"$'\n'"$(cat "$report")"
fi

# A CI cancelling the job (SIGTERM to it alone) while the question runs.
if start_job "job cancelled"; then
  kill -TERM "$job_pid"
  job_ended "job cancelled" 143 "ci-job: SIGTERM while the tool was asked for its version: no case ran"
fi
end_checks "$failures" "ci probe"
