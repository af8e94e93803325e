#!/usr/bin/env bash
# The CI job, installed with the suite as PREFIX/share/golden_live/ci-job.sh:
# runs the golden_live installed with it against the tool under test, with no
# terminal, a JUnit file and a time limit. It needs nothing of the source tree.
#
# Usage: [QUORL_BINARY=path/to/quorl] PREFIX/share/golden_live/ci-job.sh [golden_live arguments...]
#   QUORL_BINARY  the tool under test: a path with a directory in it is taken
#                 from the current folder, a bare name is looked up on PATH;
#                 unset, the quorl in the suite's folder (the stand-in of a
#                 `cmake --install`, /usr/bin/quorl for the Debian package)
#   SUITE         the suite (default: PREFIX/bin/golden_live, installed with this job)
#   REPORT        the JUnit file (default golden_live.xml in the current folder)
#   TIME_LIMIT    how long the whole job may take, asking the tool its
#                 version included, as timeout(1) reads it (default 600, in
#                 seconds)
#
# At its start it replaces REPORT with a document that says the run did not
# finish, which the suite replaces at its end, so no kill leaves an older
# green file; then, before any case, it checks its settings and the tool; it
# says which tool and version it tests and the settings of the run (as
# run-suite.sh does, through common.sh), and runs the suite under
# timeout(1). When the limit ends the run it says so and names the cases
# that were running.
#
# Status (the README's table): 0 every case passed; 101 a case failed, or
# the suite refused the run (the JUnit file says why); 2 a setting of the job
# is wrong, 3 there is no tool to test: nothing ran, one line says why and
# the JUnit file says the run was refused; 124 the time limit ended the run
# (before any case when asking the tool its version took it all);
# 137 the suite did not end within 30 s of the limit and was killed; 125,
# 126, 127 timeout(1) could not run the suite; another status of 128 and more,
# the suite died by that signal. A job interrupted by SIGINT, SIGTERM or
# SIGHUP hands the signal to the suite, or to the version question, then
# ends by it once that has ended.
set -uo pipefail
say() { printf 'ci-job: %s\n' "$*"; }
# Seconds on a clock that never steps (Linux's uptime): TIME_LIMIT counts
# from the job's start.
clock() {
  local up rest
  if read -r up rest </proc/uptime 2>/dev/null; then printf '%s' "$up"; else printf '%s' "$SECONDS"; fi
}
job_start=$(clock)
here=$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh" || {
  say "cannot read $here/common.sh, installed beside this job: install the suite again" >&2
  exit 2
}

suite=$(realpath -ms -- "${SUITE:-$here/../../bin/golden_live}")
report=$(realpath -ms -- "${REPORT:-$PWD/golden_live.xml}")
limit=${TIME_LIMIT:-600}
grace=30
case $limit in *[smhd]) limit_text=$limit ;; *) limit_text="$limit s" ;; esac

# The text as XML character data or an attribute value: no markup
# characters, no control characters XML 1.0 refuses, valid UTF-8.
xml_text() {
  printf '%s' "$1" | iconv -c -f UTF-8 -t UTF-8 | LC_ALL=C tr -d '\000-\010\013\014\016-\037' |
    sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'
}

# Where the JUnit file is written: the suite follows links to it and
# replaces the file they lead to. A FIFO or a device is written through by
# the suite alone; the job leaves it as it is.
target=$(realpath -m -- "$report")
replaceable=1
if [ -d "$target" ]; then
  say "REPORT is $report, a folder: name a file for the JUnit document" >&2
  exit 2
elif [ -e "$target" ] && [ ! -f "$target" ]; then
  replaceable=
  say "note: REPORT is $report, not a regular file: it is left to the suite, and a killed run leaves it as it is"
fi

# write_report CASE TYPE MESSAGE: replaces the JUnit file, by a rename, with
# a document of one case, CASE, in error of TYPE with MESSAGE; the shape the
# suite's own refusal document has.
write_report() {
  [ -n "$replaceable" ] || return 0
  local message time tmp
  message=$(xml_text "$3")
  time=$(date -u +%Y-%m-%dT%H:%M:%S)
  tmp=$(mktemp "$folder/.ci-job.XXXXXX") || return 1
  printf '%s\n' "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"golden_live\"\
 package=\"golden_live\" id=\"0\" errors=\"1\" failures=\"0\" tests=\"1\" skipped=\"0\" time=\"0\"\
 timestamp=\"$time\" hostname=\"$(xml_text "$(uname -n)")\"><testcase classname=\"golden_live\" name=\"$1\"\
 time=\"0\"><error message=\"$message\" type=\"$2\"/></testcase><system-out/><system-err>$message</system-err>\
</testsuite></testsuites>" >"$tmp" || { rm -f -- "$tmp"; return 1; }
  # Made as any file of this job's is (mktemp makes it for the owner alone).
  chmod "$(printf '%o' $((0666 & ~0$(umask))))" "$tmp" || { rm -f -- "$tmp"; return 1; }
  mv -f -- "$tmp" "$target" || { rm -f -- "$tmp"; return 1; }
}

# refuse STATUS MESSAGE: nothing runs; one line says why, and so does the
# JUnit file.
refuse() {
  say "$2" >&2
  write_report "run refused" refused "$2" ||
    say "the JUnit file $report could not be written either" >&2
  exit "$1"
}

folder=$(dirname -- "$target")
{ [ -d "$folder" ] && [ -w "$folder" ]; } || {
  say "REPORT is $report, in a folder that does not exist or this job cannot write: name a file it can make" >&2
  exit 2
}
# First of all: from here until the suite writes its report, the file says
# the run did not finish, so a job or a suite killed outright (SIGKILL)
# leaves that, never the result of an earlier run. A refusal below replaces it.
write_report "run not finished" unfinished \
  "the run did not finish: the job or the suite was ended before the suite wrote its report" || {
  say "the JUnit file $report could not be replaced" >&2
  exit 2
}
[[ $limit =~ ^[0-9]+(\.[0-9]+)?[smhd]?$ && $limit =~ [1-9] ]] ||
  refuse 2 "TIME_LIMIT is \`$limit\`: give a time above zero, in seconds (600) or with a unit (10m, 1h)"
limit_seconds=$(awk -v limit="$limit" 'BEGIN {
  unit = substr(limit, length(limit)); scale = unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400 : 1
  print (limit + 0) * scale }')
# time_left: sets left to the seconds of TIME_LIMIT still unused, as
# timeout(1) reads them; 0.000 when none is.
time_left() {
  left=$(awk -v limit="$limit_seconds" -v start="$job_start" -v now="$(clock)" \
    'BEGIN { l = limit - (now - start); printf "%.3f", (l > 0.0005 ? l : 0) }')
}
{ [ -f "$suite" ] && [ -x "$suite" ]; } ||
  refuse 2 "no suite at $suite (SUITE, or the golden_live installed with this job)"
find_tool "$(dirname -- "$suite")/quorl" "the quorl beside golden_live" || refuse 3 "$problem"

# The version question and the suite run as children under timeout(1),
# within what is left of TIME_LIMIT: a signal to the job is handed to the
# child running (timeout passes it on; the suite ends cleanly, the version
# helper ends the tool's whole tree), and the job ends by it once the child
# has ended. On the limit timeout sends SIGTERM, then SIGKILL $grace s later
# should the child not have ended.
child='' signal='' signals=0
for name in INT TERM HUP; do
  # shellcheck disable=SC2064 # the name is fixed now
  trap "signal=$name signals=\$((signals + 1)); [ -z \"\$child\" ] || kill -$name \$child 2>/dev/null" "$name"
done
# in_time COMMAND...: runs it under timeout(1) with the time left, as the
# child, and waits for it; sets status (124: the limit ended it).
in_time() {
  local seen
  time_left
  if [ "$left" = 0.000 ]; then
    status=124
    return
  fi
  timeout --kill-after=$grace "$left" "$@" </dev/null &
  child=$!
  # A signal that came before child was known.
  [ -z "$signal" ] || kill -"$signal" "$child" 2>/dev/null
  while :; do
    # A trapped signal ends the wait early: wait again for the child's status.
    seen=$signals
    wait "$child"
    status=$?
    [ "$seen" != "$signals" ] || break
  done
  child=
}
end_by_signal() {
  trap - "$signal"
  kill -"$signal" $$
}
# ask_in_time HELPER: the version question of say_tool, stopped by the time
# limit and by a signal to the job. The answer goes to a file unlinked at
# once, so that nothing of it is left whatever ends the job.
# shellcheck disable=SC2317 # called by say_tool
ask_in_time() {
  local file out in
  file=$(mktemp) || {
    version="no temporary file for its answer" version_status=1
    return
  }
  # shellcheck disable=SC2094 # written by the helper, read once it has ended
  exec {out}>"$file" {in}<"$file"
  rm -f -- "$file"
  in_time "$1" "$tool" >&"$out"
  version=$(cat <&"$in")
  exec {out}>&- {in}<&-
  if [ -n "$signal" ]; then
    say "SIG$signal while the tool was asked for its version: no case ran"
    end_by_signal
  fi
  version_status=$status
  ((status != 124)) || version="TIME_LIMIT=$limit_text ran out first"
}
# The version helper lies in PREFIX/libexec/golden_live of an installed
# suite, beside golden_live in a build tree.
helper=$(dirname -- "$suite")/../libexec/golden_live/golden_tool_version
[ -x "$helper" ] || helper=$(dirname -- "$suite")/golden_tool_version
say_tool "$helper" ask_in_time
run_settings
export QUORL_BINARY=$tool GOLDEN_JUNIT_PATH=$report


time_left
if [ "$left" = 0.000 ] || [ "$version_status" = 124 ]; then
  message="TIME_LIMIT=$limit_text ended the run before any case: asking the tool for its version took it all"
  write_report "run timed out" timeout "$message" || say "the JUnit file $report could not be written" >&2
  say "time limit: $message"
  exit 124
fi
[ -z "$signal" ] || end_by_signal
# The suite runs as a child so that the job can say afterwards what the limit
# cut off.
in_time "$suite" --color never "$@"

# The cases the JUnit file names as cut off while running (type
# "interrupted"); CDATA, which holds what tools printed, is left out first.
running_cases() {
  awk '{ doc = doc $0 "\n" }
    END {
      rest = doc; doc = ""
      while ((at = index(rest, "<![CDATA[")) > 0) {
        doc = doc substr(rest, 1, at - 1); rest = substr(rest, at + 9)
        end = index(rest, "]]>"); rest = end > 0 ? substr(rest, end + 3) : ""
      }
      doc = doc rest
      n = split(doc, cases, "<testcase ")
      for (i = 2; i <= n; i++) {
        c = cases[i]
        if ((end = index(c, "</testcase>")) > 0) c = substr(c, 1, end)
        if (!index(c, "type=\"interrupted\"") || !match(c, /(^|[ \t\n])name="[^"]*"/)) continue
        name = substr(c, RSTART, RLENGTH); sub(/^[ \t\n]?name="/, "", name); sub(/"$/, "", name)
        names = names (names == "" ? "" : ", ") name
      }
      print names
    }' "$target" 2>/dev/null
}

[ -z "$signal" ] || end_by_signal
# What the limit cut off, from the suite's report; unknown when the suite
# wrote none.
unfinished() { [ -n "$replaceable" ] && grep -qF 'name="run not finished"' "$target" 2>/dev/null; }
cut_off() {
  if [ -z "$replaceable" ]; then
    echo "which cases were running is unknown: REPORT is not a file the job reads back"
  elif unfinished; then
    echo "which cases were running is unknown: the suite wrote no report"
  else
    local running
    running=$(running_cases)
    if [ -n "$running" ]; then echo "running then: $running"; else echo "no case was running then"; fi
  fi
}
# Whether the run took the whole time limit: timeout(1) gives 137 both when
# it had to kill the suite after the limit and when another killed it.
limit_passed() {
  awk -v limit="$limit_seconds" -v took=$SECONDS 'BEGIN { exit !(took >= int(limit)) }'
}
if ((status == 124)); then
  say "time limit: TIME_LIMIT=$limit_text ended the run; $(cut_off)"
elif ((status == 137)) && limit_passed; then
  say "time limit: TIME_LIMIT=$limit_text ended the run, and the suite did not end within $grace s" \
    "of it and was killed: the JUnit file says the run did not finish"
elif ((status > 128 && status < 160)); then
  if unfinished; then
    say "the suite died by SIG$(kill -l $((status - 128))): the JUnit file says the run did not finish"
  else
    say "the suite ended by SIG$(kill -l $((status - 128)))"
  fi
fi
exit "$status"
