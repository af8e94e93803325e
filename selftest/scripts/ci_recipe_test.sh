#!/usr/bin/env bash
# The README's CI recipe, as a CI runs it: the suite installed once (from
# the build tree under test) and copied elsewhere, then its installed job
# (share/golden_live/ci-job.sh) run as an ordinary user (nobody, when this
# runs as root) with no terminal, a JUnit file and a time limit, with the
# source and build trees hidden: a green run against the stand-in; a missing
# and a non-executable tool (status 3, one line, nothing run, a refused
# document); a failing tool (status 101, exactly the cases that run what it
# breaks failed in the file); a hung tool with no tool limit, which the job's
# time limit ends (status 124, the cases that were running named); and a
# suite killed outright (SIGKILL), which leaves the job's not-finished
# document in place of the older green one; and the job cancelled (SIGTERM),
# which hands the signal to the suite and ends by it. The cases are read from the case
# source, and which ones run what the failing tool breaks is seen from the
# stand-in's runs, never written here.
# Usage: ci_recipe_test.sh SOURCE_DIR BUILD_DIR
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

cases=$(case_names)
count=$(wc -l <<<"$cases")
[ -n "$cases" ] || { echo "FAILED: no case head in $source_dir/tests/golden_live.cpp"; exit 1; }

cmake --install "$build_dir" --prefix "$work/installed" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
# The copy the job runs: nothing in it may lean on where it was installed.
cp -a "$work/installed" "$work/opt"
rm -rf "$work/installed"
job_script=$work/opt/share/golden_live/ci-job.sh
suite=$work/opt/bin/golden_live
standin=$work/opt/bin/quorl
# The job's folders: its own, the tools it tests, and a private TMPDIR.
mkdir -p "$work/job/tmp" "$work/tools"
chmod 755 "$work" "$work/opt" "$work/tools"

# Which cases run `live list`, seen from the stand-in's runs, one case at a
# time: the failing tool breaks that subcommand, and so must fail exactly those.
cat >"$work/tools/logging" <<TOOL
#!/bin/sh
printf '%s\n' "\$*" >>"\$ARGS_LOG"
exec "$standin" "\$@"
TOOL
chmod 755 "$work/tools/logging"
list_cases=
while IFS= read -r name; do
  : >"$work/args"
  ARGS_LOG=$work/args QUORL_BINARY=$work/tools/logging "$suite" --exact "$name" >/dev/null 2>&1 </dev/null ||
    failed "$name against the logging stand-in"
  if grep -qx 'live list' "$work/args"; then list_cases+=$name$'\n'; fi
done <<<"$cases"
list_cases=${list_cases%$'\n'}
[ -n "$list_cases" ] || { echo "FAILED: no case runs \`live list\`: nothing for the failing tool to break"; exit 1; }

# broken: `live list` exits 97 with no output; hang: it never ends, and
# first says so on READY_FIFO when that is set, keeping it open until it ends.
cat >"$work/tools/broken" <<TOOL
#!/bin/sh
[ "\$*" = "live list" ] && exit 97
exec "$standin" "\$@"
TOOL
cat >"$work/tools/hang" <<TOOL
#!/bin/sh
if [ "\$*" = "live list" ]; then
  if [ -n "\${READY_FIFO:-}" ]; then exec 3>"\$READY_FIFO"; echo running >&3; fi
  exec sleep 600
fi
exec "$standin" "\$@"
TOOL
printf '#!/bin/sh\n' >"$work/tools/plain"
chmod 755 "$work/tools/broken" "$work/tools/hang"
chmod 644 "$work/tools/plain"
if [ "$(id -u)" = 0 ] && command -v runuser >/dev/null; then
  chown -R nobody "$work/job"
  as_user=(runuser -u nobody --)
else
  skip "the job as an ordinary user: runs as $(id -un) (switching users needs root and runuser)"
  as_user=()
fi

# A sanitizer build's settings go along, but its reports to standard error:
# the job's user cannot write the build tree's report folder.
sanitizers=()
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [ -z "${!name:-}" ] || sanitizers+=("$name=$(sed -E 's/(^|:)log_path=[^:]*//' <<<"${!name}")")
done

# job_command [VAR=VALUE...] [-- golden_live arguments]: the installed job in
# its folder, in a session of its own (no terminal), with a bare environment
# and the trees hidden.
report=$work/job/report.xml
job_command() {
  local vars=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1") && shift; done
  [ $# -eq 0 ] || shift
  cd "$work/job" && hidden "${as_user[@]}" env -i PATH=/usr/bin:/bin HOME="$work/job" TMPDIR="$work/job/tmp" \
    "${sanitizers[@]}" REPORT="$report" "${vars[@]}" setsid bash "$job_script" "$@"
}
# job [VAR=VALUE...] [-- arguments]: runs it; sets $out and $status.
job() {
  status=0
  out=$(job_command "$@" 2>&1 </dev/null) || status=$?
}
show() { cat "$report" 2>/dev/null || echo "(no JUnit file)"; }
# The named attribute of the suite in the JUnit file.
suite_attribute() { xmllint --xpath "string(/testsuites/testsuite/@$1)" "$report" 2>/dev/null; }
# The cases of the JUnit file with a child element ELEMENT, one a line, sorted.
cases_with() {
  xmllint --xpath "//testcase[$1]/@name" "$report" 2>/dev/null | sed -n 's/^ *name="\(.*\)"$/\1/p' | LC_ALL=C sort
}
expect_counts() { # TITLE TESTS FAILURES ERRORS
  local got
  got="$(suite_attribute tests) $(suite_attribute failures) $(suite_attribute errors)"
  [ "$got" = "$2 $3 $4" ] || failed "$1: tests, failures, errors are $got, not $2 $3 $4:"$'\n'"$(show)"
}
# The job's lines up to the suite's first: the tool, its version, the settings.
expect_start() {
  [ "$(head -n 2 <<<"$out")" = "$2" ] || failed "$1: the job starts otherwise:"$'\n'"$out"
}

job
[ "$status" = 0 ] || failed "green run: status $status"$'\n'"$out"
expect_start "green run" "ci-job: tool: $standin (the quorl beside golden_live)
ci-job: version: quorl 0.0.0 (golden_live stand-in)"
valid_junit "green run" "$report"
expect_counts "green run" "$count" 0 0
cp "$report" "$work/green.xml"

# No tool to test: one line, nothing run, the JUnit file says the run was
# refused, and the job's own status.
for tool in missing plain; do
  cp "$work/green.xml" "$report"
  if [ $tool = missing ]; then
    line="ci-job: no tool at $work/tools/missing (QUORL_BINARY)"
  else
    line="ci-job: the tool at $work/tools/plain is not an executable file (QUORL_BINARY)"
  fi
  job QUORL_BINARY="$work/tools/$tool"
  [ "$status" = 3 ] && [ "$out" = "$line" ] || failed "$tool tool: status $status"$'\n'"$out"
  valid_junit "$tool tool" "$report"
  expect_counts "$tool tool" 1 0 1
  [ "$(cases_with 'error[@type="refused"]')" = "run refused" ] &&
    [ "$(xmllint --xpath 'string(//error/@message)' "$report")" = "${line#ci-job: }" ] ||
    failed "$tool tool: no refusal naming it in the JUnit file:"$'\n'"$(show)"
  left=$(ls -A "$work/job/tmp")
  [ -z "$left" ] || failed "$tool tool: a case ran: $left"
done

job QUORL_BINARY="$work/tools/broken"
[ "$status" = 101 ] || failed "failing tool: status $status"$'\n'"$out"
valid_junit "failing tool" "$report"
expect_counts "failing tool" "$count" "$(wc -l <<<"$list_cases")" 0
[ "$(cases_with failure)" = "$list_cases" ] ||
  failed "failing tool: the failed cases are not those that run \`live list\` ($list_cases):"$'\n'"$(show)"

# Every case at once, so that all that run `live list` are running at the
# limit (a slow machine may have others still running too).
# includes_list TEXT: every case that runs `live list` is a line of TEXT.
includes_list() { [ -z "$(LC_ALL=C comm -23 <(printf '%s\n' "$list_cases") <(printf '%s\n' "$1"))" ]; }
job QUORL_BINARY="$work/tools/hang" GOLDEN_TOOL_TIMEOUT= TIME_LIMIT=3 -- --test-threads="$count"
[ "$status" = 124 ] || failed "time limit: status $status"$'\n'"$out"
valid_junit "time limit" "$report"
cut=$(cases_with 'error[@type="interrupted"]')
includes_list "$cut" || failed "time limit: not every case that runs \`live list\` was cut off:"$'\n'"$(show)"
last=$(tail -n 1 <<<"$out")
named=$(sed -n 's/^ci-job: time limit: TIME_LIMIT=3 s ended the run; running then: //p' <<<"$last" |
  sed 's/, /\n/g' | LC_ALL=C sort)
[ "$named" = "$cut" ] || failed "time limit: the job does not name the cases cut off ($cut):"$'\n'"$out"
pgrep -f "$work/tools/hang" >/dev/null && failed "a hung tool outlived the job"

# hung_job TITLE: starts the job on the hung tool in the background
# ($job_pid, its output in $work/hung.out), the report green from an earlier
# run, and returns once the tool runs: it says so on a FIFO, which it holds
# open until it has ended (tool_ended). Returns 1 when it never ran.
fifo=$work/job/ready
mkfifo "$fifo"
chmod 666 "$fifo"
hung_job() {
  cp "$work/green.xml" "$report"
  exec 5< <(exec timeout 120 cat "$fifo")
  job_command QUORL_BINARY="$work/tools/hang" READY_FIFO="$fifo" GOLDEN_TOOL_TIMEOUT= GOLDEN_CONFINE=0 \
    >"$work/hung.out" 2>&1 </dev/null &
  job_pid=$!
  local ready
  if read -r -t 60 -u 5 ready && [ "$ready" = running ]; then return 0; fi
  failed "$1: the hung tool did not start within 60 s:"$'\n'"$(cat "$work/hung.out")"
  kill -- "$job_pid" 2>/dev/null
  return 1
}
# signal_one TITLE SIGNAL PATTERN: sends the signal to the one process whose
# whole command line is PATTERN.
signal_one() {
  local pids all pid
  all=$(pgrep -x -f -- "$3" || true)
  # A child the process is starting has its command line until it execs:
  # only those whose parent is not one of them.
  pids=
  for pid in $all; do
    grep -qxF -- "$(ps -o ppid= -p "$pid" | tr -d ' ')" <<<"$all" || pids+="$pid "
  done
  pids=${pids% }
  if [ "$(wc -w <<<"$pids")" = 1 ]; then
    kill -"$2" "$pids"
  else
    failed "$1: not one process $3: $pids"
    kill -- "$job_pid" 2>/dev/null
  fi
}
# hung_job_ended TITLE STATUS LAST_LINE: the job ended with STATUS and its
# last line matches LAST_LINE (a regular expression), and its tool ended with
# it (the FIFO's last writer closed it). Each case that runs `live list` may
# have started its hung tool before the end, each saying so once; nothing
# else comes.
hung_job_ended() {
  status=0
  wait "$job_pid" || status=$?
  # (Blank lines aside, and the line in which runuser reports a job that died by a signal.)
  [ "$status" = "$2" ] && [[ "$(grep -vx -e 'Terminated' -e '' "$work/hung.out" | tail -n 1)" =~ ^$3$ ]] ||
    failed "$1: status $status"$'\n'"$(cat "$work/hung.out")"
  local more started=1 read_status
  while read -r -t 60 -u 5 more; do
    started=$((started + 1))
    [ "$more" = running ] && [ "$started" -le "$(wc -l <<<"$list_cases")" ] ||
      failed "$1: the hung tool wrote more than each case's start: $more (line $started)"
  done
  read_status=$?
  ((read_status < 128)) || failed "$1: the hung tool outlived the job by 60 s"
  exec 5<&-
}

# A suite killed outright writes no report: the job's own document, written
# before the suite started, says the run did not finish, instead of the
# green one left by an earlier run.
if hung_job "suite killed"; then
  valid_junit "while the suite runs" "$report"
  [ "$(cases_with 'error[@type="unfinished"]')" = "run not finished" ] ||
    failed "while the suite runs, the JUnit file does not say the run has not finished:"$'\n'"$(show)"
  signal_one "suite killed" KILL "$suite --color never"
fi
hung_job_ended "suite killed" 137 "ci-job: the suite died by SIGKILL: the JUnit file says the run did not finish"
valid_junit "suite killed" "$report"
expect_counts "suite killed" 1 0 1
[ "$(cases_with 'error[@type="unfinished"]')" = "run not finished" ] ||
  failed "suite killed: the JUnit file does not say the run did not finish:"$'\n'"$(show)"

# A CI cancelling the job (SIGTERM to it alone): the suite is interrupted
# and reports, and the job ends by the signal.
if hung_job "job cancelled"; then
  signal_one "job cancelled" TERM "bash $job_script"
fi
hung_job_ended "job cancelled" 143 "test run interrupted: [0-9]+ of $count tests finished"
valid_junit "job cancelled" "$report"
[ "$(suite_attribute tests)" = "$count" ] && includes_list "$(cases_with 'error[@type="interrupted"]')" ||
  failed "job cancelled: not every case that runs \`live list\` was cut off:"$'\n'"$(show)"

# The next run in the same TMPDIR removes the homes the killed one left.
job
[ "$status" = 0 ] || failed "green run after the kill: status $status"$'\n'"$out"
left=$(ls -A "$work/job/tmp")
[ -z "$left" ] || failed "left in the job's TMPDIR: $left"
end_checks "$failures" "ci recipe"
