#!/usr/bin/env bash
# scripts/record-golden.sh, run into a copy of the golden files, its whole
# output compared: without a tool it builds and records from the stand-in
# (ignoring QUORL_BINARY) and changes nothing; with a tool whose answers
# differ it lists each changed file with old and new exit code or line count.
# Nothing here names a case: which files change is worked out from what the
# changed tool answered, so a new case, golden standard output or not, leaves
# it alone.
# Usage: record_golden_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
script=$source_dir/scripts/record-golden.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# shellcheck source-path=SCRIPTDIR source=skips.sh
source "$(dirname "$0")/skips.sh"

# The line "NAME: exit CODE" of each recording stands for the golden file it
# wrote; it is checked against the files, so that adding a case to the script
# leaves this test alone.
per_case='^[a-z0-9_]+: exit -?[0-9]+$'

# expect TITLE EXPECTED_STATUS EXPECTED_OUTPUT COMMAND...: the whole output,
# each per-case line in it replaced by "<recorded>", must be EXPECTED_OUTPUT.
expect() {
  local title=$1 want_status=$2 want=$3
  shift 3
  local got status=0
  got=$("$@" 2>&1) || status=$?
  got=$(printf '%s\n' "$got" | sed -E "s/$per_case/<recorded>/")
  if [ "$got" != "$want" ] || [ "$status" != "$want_status" ]; then
    echo "FAILED: $title (status $status, expected $want_status)"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") || true
    failures=$((failures + 1))
  fi
}

# One "<recorded>" per golden exit-code file.
recorded() { for f in "$1"/*.exitcode; do echo "<recorded>"; done; }

# The per-case lines of a run against the exit-code files it left: the same
# names with the same codes.
expect_recordings_match() {
  local title=$1 output=$2 dir=$3 f want=
  for f in "$dir"/*.exitcode; do want+="$(basename "$f" .exitcode): exit $(cat "$f")"$'\n'; done
  local got
  got=$(printf '%s\n' "$output" | grep -E "$per_case" | sort)
  if [ "$got" != "$(printf '%s' "$want" | sort)" ]; then
    echo "FAILED: $title: the per-case lines do not match the golden files"
    diff <(printf '%s' "$want" | sort) <(printf '%s\n' "$got") || true
    failures=$((failures + 1))
  fi
}

cp -R "$source_dir/tests/golden/live" "$work/golden"
cp -R "$work/golden" "$work/before"

lines=$(recorded "$work/golden")

expect "no tool: the stand-in, QUORL_BINARY left alone" 0 \
"record-golden: recording from the stand-in: $build_dir/quorl
record-golden: QUORL_BINARY is set but not used; to record from that tool, pass it: scripts/record-golden.sh \"\$QUORL_BINARY\"
record-golden: version: quorl 0.0.0 (golden_live stand-in)
$lines
record-golden: writing $work/golden
record-golden: no golden file changed" \
  env QUORL_BINARY=/bin/false bash "$script" --build-dir "$build_dir" --golden-dir "$work/golden"
diff -r "$work/before" "$work/golden" || { echo "FAILED: the stand-in changed golden files"; failures=$((failures + 1)); }
expect_recordings_match "the stand-in" \
  "$(bash "$script" --build-dir "$build_dir" --golden-dir "$work/golden" 2>&1)" "$work/golden"

# Lines, counting a last line without its line break: "1 line", "N lines".
lines_of() { awk 'END { print NR == 1 ? "1 line" : NR " lines" }' "$1"; }

# The changes a recording into AFTER made to the copy BEFORE, in the form and
# order record-golden.sh lists them.
changes_between() {
  local before=$1 after=$2 new file old
  for new in "$after"/*; do
    file=$(basename "$new") old=$before/$file
    if [ -f "$old" ] && cmp -s "$old" "$new"; then continue; fi
    case $file in
      *.exitcode) echo "  $file: $([ -f "$old" ] && cat "$old" || echo "(none)") -> $(cat "$new")" ;;
      *) echo "  $file: $([ -f "$old" ] && lines_of "$old" || echo "(none)") -> $(lines_of "$new")" ;;
    esac
  done
}

# A tool that answers as the stand-in does, except: no version line, exit
# code 3 after saving a context with the summary `inline-summary`, and three
# lines where the stand-in lists no agent. Each altered answer is logged, and
# every changed golden file must be one of them, whichever cases ran those
# commands.
cat >"$work/tool" <<EOF
#!/bin/sh
quorl="$build_dir/quorl"
case "\$*" in
  --version) exit 2 ;;
  "live context-save testid inline-summary") "\$quorl" "\$@"; echo exitcode >>"$work/altered"; exit 3 ;;
  "live list")
    if [ "\$("\$quorl" live list 2>/dev/null)" = "[]" ]; then
      printf 'a\nb\nc'; echo "No live agents." >&2; echo stdout >>"$work/altered"; exit 0
    fi ;;
esac
exec "\$quorl" "\$@"
EOF
chmod +x "$work/tool"

# The changes the recording made are worked out from the files themselves;
# its listing must be exactly those.
status=0
got=$(bash "$script" --build-dir "$build_dir" --golden-dir "$work/golden" "$work/tool" 2>&1) || status=$?
changed=$(changes_between "$work/before" "$work/golden")
got=$(printf '%s\n' "$got" | sed -E "s/$per_case/<recorded>/")
want="record-golden: recording from the tool given: $work/tool
record-golden: no version line from $work/tool --version
$lines
record-golden: writing $work/golden
record-golden: golden files changed (check them before committing):
$changed"
if [ "$got" != "$want" ] || [ "$status" != 0 ]; then
  echo "FAILED: a tool given: the changes listed (status $status)"
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") || true
  failures=$((failures + 1))
fi
# Every change is an altered answer, and each kind of altered answer that
# the tool gave changed a file.
[ -s "$work/altered" ] || { echo "FAILED: the altered tool was never asked"; failures=$((failures + 1)); }
while read -r kind; do
  case $kind in
    exitcode) grep -qE '\.exitcode: .* -> 3$' <<<"$changed" ;;
    stdout) grep -qE '\.stdout: .* -> 3 lines$' <<<"$changed" ;;
  esac || { echo "FAILED: an altered answer ($kind) changed no golden file:"; echo "$changed"; failures=$((failures + 1)); }
done < <(sort -u "$work/altered" 2>/dev/null)
for file in $(sed -E 's/^  ([^:]+):.*/\1/' <<<"$changed"); do
  case $file in
    *.exitcode) [ "$(cat "$work/golden/$file")" = 3 ] ;;
    *.stdout) [ "$(cat "$work/golden/$file")" = $'a\nb\nc' ] ;;
  esac || { echo "FAILED: $file changed to something the tool did not alter"; failures=$((failures + 1)); }
done

expect_recordings_match "a tool given" \
  "$(bash "$script" --build-dir "$build_dir" --golden-dir "$work/golden" "$work/tool" 2>&1)" "$work/golden"

expect "no executable at the path given" 1 \
"record-golden: no executable tool at $work/missing" \
  bash "$script" --build-dir "$build_dir" --golden-dir "$work/golden" "$work/missing"

# A case that fails while recording (golden_unknown_cmd reads no golden
# file): its report is shown, and what the others recorded is used.
cat >"$work/quiet" <<EOF
#!/bin/sh
[ "\$*" = "live foobar" ] && exit 0
exec "$build_dir/quorl" "\$@"
EOF
chmod +x "$work/quiet"
rm -rf "$work/golden" && cp -R "$work/before" "$work/golden"
status=0
got=$(bash "$script" --build-dir "$build_dir" --golden-dir "$work/golden" "$work/quiet" 2>&1) || status=$?
for line in "test golden_unknown_cmd ... FAILED" \
            "record-golden: cases failed while recording (report above); what they recorded is used all the same" \
            "record-golden: no golden file changed"; do
  grep -qxF -- "$line" <<<"$got" || { echo "FAILED: a failing case: no line '$line' in:"; echo "$got"; failures=$((failures + 1)); }
done
[ "$status" = 0 ] || { echo "FAILED: a failing case: status $status"; failures=$((failures + 1)); }

# The suite refuses a record folder it cannot write, before any case runs.
status=0
got=$(GOLDEN_RECORD_DIR=$work/none "$build_dir/golden_live" 2>&1) || status=$?
if [ "$status" != 101 ] || grep -q "^running" <<<"$got" ||
   [ "$(printf '%s\n' "$got" | tail -n 1)" != \
     "GOLDEN_RECORD_DIR is \`$work/none\`, a folder that cannot be written: the folder $work/none does not exist" ]; then
  echo "FAILED: a bad GOLDEN_RECORD_DIR (status $status):"; echo "$got"; failures=$((failures + 1))
fi
# Nor does it record over the golden files it reads.
status=0
got=$(GOLDEN_RECORD_DIR=$source_dir/tests/golden/live/. "$build_dir/golden_live" 2>&1) || status=$?
if [ "$status" != 101 ] || [ "$(printf '%s\n' "$got" | tail -n 1)" != \
     "GOLDEN_RECORD_DIR is \`$source_dir/tests/golden/live/.\`, the golden folder itself: record into another folder (scripts/record-golden.sh does)" ]; then
  echo "FAILED: GOLDEN_RECORD_DIR naming the golden folder (status $status):"; echo "$got"; failures=$((failures + 1))
fi

end_checks "$failures" "record-golden"
