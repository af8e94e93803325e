#!/usr/bin/env bash
# The Windows zip as a Windows user gets it: `cpack -G ZIP` in this build
# tree, unpacked into a folder of its own, and its ci-job.cmd run by Wine's
# cmd in a Wine prefix of the test's own that has no drive Z: (Wine's view
# of the whole Linux file system) and one drive D: holding the unpacked zip
# and the test's tools: the source and build trees cannot be reached from
# Windows at all. Green against the stand-in, red against a wrong tool (every
# listed case fails), refused for a missing tool, stopped by its time limit,
# and never leaving an older report in place.
# Usage: zip_test.sh SOURCE_DIR BUILD_DIR CPACK FAKE_QUORL_EXE
set -euo pipefail
source_dir=$1 build=$2 cpack=$3 fake=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/zip_test.XXXXXX")
prefix=$work/prefix
cleanup() {
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }
stop() { echo "FAILED: $*"; exit 1; }

# The test tree is built Debug: packaged all the same, as the package test does.
"$cpack" -G ZIP -D CPACK_GOLDEN_ANY_BUILD_TYPE=ON --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; stop "cpack -G ZIP failed"; }
zips=("$work"/pkg/*.zip)
((${#zips[@]} == 1)) && [[ -f ${zips[0]} ]] || stop "expected one zip, found: ${zips[*]}"
mkdir "$work/d"
(cd "$work/d" && unzip -q "${zips[0]}")
top=$(basename "${zips[0]}" .zip)
unpacked=$work/d/$top
for file in ci-job.cmd README.txt bin/golden_live.exe bin/golden_tool_version.exe bin/golden_job_report.exe standin/quorl.exe; do
  [[ -f $unpacked/$file ]] || failed "no $file in the zip"
done
[[ ! -e $unpacked/bin/quorl.exe ]] || failed "the stand-in lies beside the suite, where it would be tested by default"
diff -r "$source_dir/tests/golden/live" "$unpacked/share/golden_live/tests/golden/live" >/dev/null ||
  failed "the zip's golden files differ from tests/golden/live"
for program in "$unpacked"/bin/*.exe "$unpacked"/standin/*.exe; do
  if x86_64-w64-mingw32-objdump -h "$program" | grep -q '\.debug'; then failed "$program is not stripped"; fi
done
# Nothing names the trees it was made from, in Wine's form or Linux's, the
# programs included: the zip's suite has no build tree to fall back to.
win_source="Z:${source_dir//\//\\}"
for tree in "$source_dir" "$win_source"; do
  named=$(grep -rlaF -- "$tree" "$unpacked" || true)
  [[ -z $named ]] || failed "the zip names $tree in: $named"
done
# cmd needs Windows line ends for its labels.
[[ $(head -c 200 "$unpacked/ci-job.cmd") == *$'\r'* ]] || failed "ci-job.cmd has no Windows line ends"
# The README says how to start the job so that its status comes through.
grep -qF "cmd /c C:\\tools\\$top\\ci-job.cmd" "$unpacked/README.txt" ||
  failed "README.txt does not say to start ci-job.cmd with cmd /c"

# A prefix of the test's own, made here, whose only drives are C: (the
# prefix's) and D:. Not a copy of the build's: its server keeps the registry
# in memory and writes it out only now and then, so a copy may have none (no
# PATH: cmd finds no cmd), and the other tests' runs fill its Temp.
export WINEPREFIX=$prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# Wine reads the Unix names and arguments (the é below) in the locale's
# character set: UTF-8, whatever the caller's locale.
export LC_ALL=C.UTF-8
mkdir "$prefix"
# Made by a server that ends with it and so writes the registry out; the
# drives are set before the services of the next one start.
wine wineboot -i </dev/null >/dev/null 2>&1 || stop "wine wineboot -i failed in the test's prefix"
wineserver -w
[[ -s $prefix/system.reg && -s $prefix/user.reg ]] || stop "the test's prefix has no registry on disk"
rm -f "$prefix/dosdevices/z:"
ln -s "$work/d" "$prefix/dosdevices/d:"
drives=$(cd "$prefix/dosdevices" && ls -d ?: | tr '\n' ' ')
[[ $drives == 'c: d: ' ]] || stop "the prefix has the drives $drives, expected c: d:"
# Its server and services start here, their streams on /dev/null, so that
# none holds a test's output open.
wineserver -p >/dev/null 2>&1 </dev/null
wine wineboot </dev/null >/dev/null 2>&1 || stop "wine wineboot failed in the test's prefix"

mkdir "$work/d/tools"
cp "$fake" "$work/d/tools/fake_quorl.exe"
printf '[*]\nexit 77\n' >"$work/d/tools/wrong"
printf '[*]\nsleep 600\n' >"$work/d/tools/hang"
win_top="D:\\$top"
fake_exe='D:\tools\fake_quorl.exe'
report=$work/d/report.xml

# The cases, as the zip's suite lists them.
wine "$win_top\\bin\\golden_live.exe" --list </dev/null >"$work/list" 2>&1 || stop "--list failed: $(cat "$work/list")"
mapfile -t cases < <(sed -n 's/\r$//; s/^\([a-z0-9_]*\): test$/\1/p' "$work/list")
((${#cases[@]} > 0)) || stop "no cases listed: $(cat "$work/list")"

# job [VAR=VALUE...] [ARGUMENTS...]: ci-job.cmd from the unpacked zip, in
# D:\, with no console input; sets $out and $status.
job() {
  local vars=()
  while (($# > 0)) && [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  status=0
  (cd "$work/d" && env REPORT='D:\report.xml' "${vars[@]}" wine cmd /c "$win_top\\ci-job.cmd" "$@" </dev/null >"$work/out" 2>&1) ||
    status=$?
  out=$(tr -d '\r' <"$work/out")
  homes_left "${vars[*]} $*"
}
# Every job removes the homes of its runs (the version probe's too) before it ends.
homes_left() {
  local left
  left=$(find "$prefix/drive_c/users" -path '*/Temp/.tmp*' -prune -print)
  [[ -z $left ]] || failed "homes left after the job ($1): $left"
}
# The names of the report's cases that hold ELEMENT (failure, error), sorted.
report_cases() {
  grep -o "<testcase [^>]*name=\"[^\"]*\"[^>]*><$1" "$report" | sed 's/.* name="\([^"]*\)".*/\1/' | sort
}
listed=$(printf '%s\n' "${cases[@]}" | sort)
# The job's own documents are read by the same consumers as the suite's.
valid_junit() {
  if command -v xmllint >/dev/null; then
    xmllint --noout --schema "$source_dir/selftest/reports/junit-10.xsd" "$report" 2>&1 ||
      failed "$1: the JUnit file is not valid per junit-10.xsd"
  fi
}

job QUORL_BINARY="$win_top\\standin\\quorl.exe"
[[ $status == 0 ]] || failed "green run: status $status"$'\n'"$out"
grep -qxF "ci-job: tool: $win_top\\standin\\quorl.exe (QUORL_BINARY)" <<<"$out" || failed "green run: no tool line"$'\n'"$out"
grep -qx 'ci-job: version: quorl .*' <<<"$out" || failed "green run: no version line"$'\n'"$out"
for name in "${cases[@]}"; do
  grep -qF "name=\"$name\"" "$report" || failed "green run: $name is not in the JUnit file"
done
grep -qE '<(failure|error)' "$report" && failed "green run: a failure in the JUnit file"$'\n'"$(cat "$report")"
cp "$report" "$work/green.xml"

# The suite reads the zip's golden files: one changed there fails its case.
golden=$unpacked/share/golden_live/tests/golden/live
cp "$golden/list_empty.exitcode" "$work/list_empty.exitcode"
echo 7 >"$golden/list_empty.exitcode"
job QUORL_BINARY="$win_top\\standin\\quorl.exe" --exact golden_list_empty
[[ $status == 101 ]] || failed "changed golden file: status $status"$'\n'"$out"
grep -qF "exit code: expected 7, actual 0" <<<"$out" || failed "changed golden file: not read"$'\n'"$out"
cp "$work/list_empty.exitcode" "$golden/list_empty.exitcode"

# A wrong tool fails every listed case, and the JUnit file says which.
job QUORL_BINARY="$fake_exe" FAKE_QUORL_SCRIPT='D:\tools\wrong'
[[ $status == 101 ]] || failed "wrong tool: status $status"$'\n'"$out"
[[ $(report_cases failure) == "$listed" ]] ||
  failed "wrong tool: failed cases"$'\n'"$(report_cases failure)"$'\n'"expected"$'\n'"$listed"

# A missing tool: one line naming it, no case run, a refused report in
# place of the green one, a status of its own.
cp "$work/green.xml" "$report"
job QUORL_BINARY='D:\tools\none.exe'
[[ $status == 3 ]] || failed "missing tool: status $status"$'\n'"$out"
[[ $out == 'ci-job: no tool at D:\tools\none.exe (QUORL_BINARY)' ]] || failed "missing tool: output"$'\n'"$out"
grep -qF 'type="refused"' "$report" && grep -qF 'no tool at D:\tools\none.exe' "$report" ||
  failed "missing tool: JUnit file"$'\n'"$(cat "$report")"
valid_junit "missing tool"
job QUORL_BINARY='D:\tools\wrong'
[[ $status == 3 && $out == *'is not a program'* ]] || failed "a tool that is no program: status $status"$'\n'"$out"

# Unpacked under a folder named with an accent, the job refuses the default
# tool in its bin\ by a document in UTF-8 that names it, stamped as the
# suite's are; a CI batch that starts the job with cmd /c gets its status.
accent=$'\xc3\xa9'
accented=$work/d/"dossier $accent"
mkdir "$accented"
cp -a "$unpacked" "$accented/"
printf '@cmd /c "%%~dp0%s\\ci-job.cmd"\r\n@echo status: %%ERRORLEVEL%%\r\n' "$top" >"$accented/ci.cmd"
(cd "$work/d" && env -u QUORL_BINARY REPORT='D:\report.xml' wine cmd /c "D:\\dossier $accent\\ci.cmd" </dev/null >"$work/out" 2>&1) ||
  true
out=$(tr -d '\r' <"$work/out")
homes_left "an accented folder"
[[ $out == *'status: 3' ]] || failed "an accented folder: no status 3 through cmd /c"$'\n'"$out"
iconv -f UTF-8 -t UTF-8 "$report" >/dev/null 2>&1 || failed "an accented folder: the JUnit file is not UTF-8"$'\n'"$(cat -v "$report")"
grep -qF "no tool at D:\\dossier $accent\\$top\\bin\\quorl.exe" "$report" ||
  failed "an accented folder: the JUnit file does not name the tool"$'\n'"$(cat -v "$report")"
grep -qE '<testsuite [^>]*timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z?" hostname="[^"]+"' "$report" ||
  failed "an accented folder: no timestamp or hostname"$'\n'"$(cat "$report")"
valid_junit "an accented folder"
rm -rf "$accented"

# The time limit: the suite ends the run, names the cases then running, and
# the JUnit file lists them as interrupted.
job QUORL_BINARY="$fake_exe" FAKE_QUORL_SCRIPT='D:\tools\hang' TIME_LIMIT=3 GOLDEN_TOOL_TIMEOUT=100
[[ $status == 124 ]] || failed "time limit: status $status"$'\n'"$out"
running=$(sed -n "s/^error: the run's time limit (GOLDEN_RUN_TIMEOUT=3 seconds) was reached with 0 of ${#cases[@]} tests finished; running then: //p" <<<"$out" |
  tr ',' '\n' | tr -d ' ' | sort)
[[ -n $running ]] || failed "time limit: no line naming the running cases"$'\n'"$out"
[[ $(report_cases error) == "$running" ]] ||
  failed "time limit: interrupted cases in the JUnit file"$'\n'"$(report_cases error)"$'\n'"named"$'\n'"$running"
grep -qF 'ci-job: the time limit of 3 s (TIME_LIMIT) ended the run' <<<"$out" || failed "time limit: no line of the job's"$'\n'"$out"
# Its tools end with their job objects, which Wine closes a moment after
# the suite's end.
tools_left() {
  local pid
  for pid in /proc/[0-9]*; do
    {
      tr '\0' '\n' <"$pid/environ" | grep -qxF "WINEPREFIX=$prefix" &&
        tr '\0' ' ' <"$pid/cmdline" | grep -qiF fake_quorl && return 0
    } 2>/dev/null
  done
  return 1
}
for ((i = 0; i < 200; i++)); do tools_left || break; sleep 0.05; done
tools_left && failed "time limit: tools left running"

# A suite that ends without writing its report leaves the job's own "did
# not finish" document, never the older green one.
cp "$work/green.xml" "$report"
job QUORL_BINARY="$win_top\\standin\\quorl.exe" SUITE="$win_top\\standin\\quorl.exe"
grep -qF 'name="run did not finish"' "$report" || failed "a suite that wrote nothing: JUnit file"$'\n'"$(cat "$report")"
valid_junit "a suite that wrote nothing"

if ((failures != 0)); then exit 1; fi
echo "windows zip: all checks passed (${#cases[@]} cases)"
