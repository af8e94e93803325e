#!/usr/bin/env bash
# The README's CI recipe, as a CI runs it: the suite installed once (from
# the build tree under test), then scripts/ci-job.sh run as an ordinary user
# (nobody, when this runs as root) with no terminal, a JUnit file and a time
# limit: a green run, a failing tool (status 101, the failure in the file),
# and a hung tool with no tool limit, which the job's time limit ends
# (status 124, the file lists the cut-off cases).
# Usage: ci_recipe_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }

cmake --install "$build_dir" --prefix "$work/opt" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
# The job's folders: its own, the tools it tests, and a private TMPDIR.
mkdir -p "$work/job/tmp" "$work/tools"
chmod 755 "$work" "$work/opt" "$work/tools"
cat >"$work/tools/crlf" <<TOOL
#!/bin/sh
if [ "\$*" = "live list" ]; then "$work/opt/bin/quorl" "\$@" | sed 's/\$/\r/'; exit 0; fi
exec "$work/opt/bin/quorl" "\$@"
TOOL
cat >"$work/tools/hang" <<TOOL
#!/bin/sh
[ "\$*" = "live list" ] && exec sleep 600
exec "$work/opt/bin/quorl" "\$@"
TOOL
chmod 755 "$work/tools/crlf" "$work/tools/hang"
# The job script as a CI keeps it, where the job's user can read it: the
# checkout may sit in a folder only its owner can enter.
cp "$source_dir/scripts/ci-job.sh" "$work/ci-job.sh"
chmod 755 "$work/ci-job.sh"
if [ "$(id -u)" = 0 ] && command -v runuser >/dev/null; then
  chown -R nobody "$work/job"
  as_user=(runuser -u nobody --)
else
  echo "note: runs as $(id -un) (switching to an ordinary user needs root)"
  as_user=()
fi

# A sanitizer build's settings go along, but its reports to standard error:
# the job's user cannot write the build tree's report folder.
sanitizers=()
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [ -z "${!name:-}" ] || sanitizers+=("$name=$(sed -E 's/(^|:)log_path=[^:]*//' <<<"${!name}")")
done

# job [VAR=VALUE...]: the sample job in its folder, in a session of its own
# (no terminal), with a bare environment; sets $out and $status.
job() {
  status=0
  out=$(cd "$work/job" && "${as_user[@]}" env -i PATH=/usr/bin:/bin HOME="$work/job" TMPDIR="$work/job/tmp" \
    "${sanitizers[@]}" SUITE="$work/opt/bin/golden_live" REPORT="$work/job/report.xml" "$@" \
    setsid bash "$work/ci-job.sh" 2>&1 </dev/null) || status=$?
}
report() { cat "$work/job/report.xml" 2>/dev/null || echo "(no JUnit file)"; }
expect_report() {
  grep -qF -- "$2" "$work/job/report.xml" 2>/dev/null || failed "$1: no '$2' in the JUnit file:"$'\n'"$(report)"
}

job
[ "$status" = 0 ] || failed "green run: status $status"$'\n'"$out"
expect_report "green run" 'errors="0" failures="0" tests="14" skipped="0"'

job QUORL_BINARY="$work/tools/crlf"
[ "$status" = 101 ] || failed "failing tool: status $status"$'\n'"$out"
expect_report "failing tool" 'errors="0" failures="1" tests="14" skipped="0"'
expect_report "failing tool" 'name="golden_list_empty" time="'

job QUORL_BINARY="$work/tools/hang" GOLDEN_TOOL_TIMEOUT= TIME_LIMIT=3
[ "$status" = 124 ] || failed "time limit: status $status"$'\n'"$out"
expect_report "time limit" 'type="interrupted"'
pgrep -f "$work/tools/hang" >/dev/null && failed "a hung tool outlived the job"

left=$(ls -A "$work/job/tmp")
[ -z "$left" ] || failed "left in the job's TMPDIR: $left"
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "ci recipe: all checks passed"
