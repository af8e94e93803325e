#!/usr/bin/env bash
# scripts/run-suite.sh as a tool developer meets it, against small tools built
# around the stand-in: a relative tool path from another folder, a missing and
# a non-executable tool, and a CR LF bug and a hung tool, which its defaults
# explain and stop; a tool that writes outside its home, refused by default;
# a tool whose `--version` floods and leaves a daemon; a first build's
# announcement; and, as root, the tree used by an ordinary user who cannot
# write it. The build tree given is already built; the script only checks it
# is up to date.
# Usage: run_suite_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
script=$source_dir/scripts/run-suite.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GOLDEN_BUILD_DIR=$build_dir
# A private TMPDIR, which the script and the suite must leave empty.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
unset QUORL_BINARY GOLDEN_EXPLAIN GOLDEN_TOOL_TIMEOUT GOLDEN_TOOL_OUTPUT_LIMIT GOLDEN_CONFINE
failures=0
# shellcheck source-path=SCRIPTDIR source=skips.sh
source "$(dirname "$0")/skips.sh"
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }

# run DIR [VAR=VALUE...] -- ARGS...: the script from DIR; sets $out and $status.
run() {
  local dir=$1
  shift
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  status=0
  out=$(cd "$dir" && env "${vars[@]}" bash "$script" "$@" 2>&1) || status=$?
}
expect_status() { [ "$status" = "$2" ] || failed "$1: status $status, expected $2"$'\n'"$out"; }
expect_start() {
  [ "${out:0:${#2}}" = "$2" ] || { failed "$1: the output does not start as expected"; diff <(printf '%s\n' "$2") <(printf '%s\n' "$out") || true; }
}
expect_line() { grep -qxF -- "$2" <<<"$out" || failed "$1: no line '$2' in:"$'\n'"$out"; }
expect_text() { grep -qF -- "$2" <<<"$out" || failed "$1: no '$2' in:"$'\n'"$out"; }

# Where this system cannot confine tool runs, the suite's one line saying so
# follows the settings.
note=$(GOLDEN_CONFINE=1 "$build_dir/golden_live" --exact no_such_case 2>&1 >/dev/null)
defaults="run-suite: GOLDEN_TOOL_TIMEOUT=10 (this script's default; set it to change it)
run-suite: GOLDEN_TOOL_OUTPUT_LIMIT=1M (this script's default; set it to change it)
run-suite: GOLDEN_CONFINE=1 (this script's default; set it to change it)${note:+
$note}"

mkdir -p "$work/tools" "$work/elsewhere/deeper"
# A tool that is the stand-in.
printf '#!/bin/sh\nexec "%s/quorl" "$@"\n' "$build_dir" >"$work/tools/quorl"
chmod +x "$work/tools/quorl"

run "$work/elsewhere/deeper" QUORL_BINARY=../../tools/quorl GOLDEN_EXPLAIN=0 -- --exact golden_list_empty
expect_status "relative tool path" 0
expect_start "relative tool path" "run-suite: tool: $work/tools/quorl (QUORL_BINARY)
run-suite: version: quorl 0.0.0 (golden_live stand-in)
run-suite: GOLDEN_EXPLAIN=0 (yours)
$defaults

running 1 test
test golden_list_empty ... ok
"

run "$work/elsewhere" QUORL_BINARY=./nq/quorl -- --exact golden_list_empty
expect_status "missing tool" 1
[ "$out" = "run-suite: no tool at $work/elsewhere/nq/quorl (QUORL_BINARY)" ] || failed "missing tool: $out"

touch "$work/tools/plain"
run "$work/elsewhere" QUORL_BINARY=../tools/plain -- --exact golden_list_empty
expect_status "non-executable tool" 1
[ "$out" = "run-suite: the tool at $work/tools/plain is not an executable file (QUORL_BINARY)" ] ||
  failed "non-executable tool: $out"

# CR LF line ends on the standard output of `live list`; no version line.
cat >"$work/tools/crlf" <<EOF
#!/bin/sh
[ "\$1" = --version ] && exit 2
if [ "\$*" = "live list" ]; then "$build_dir/quorl" "\$@" | sed 's/\$/\r/'; exit 0; fi
exec "$build_dir/quorl" "\$@"
EOF
chmod +x "$work/tools/crlf"
run "$work/elsewhere" QUORL_BINARY=../tools/crlf -- --exact golden_list_empty
expect_status "CR LF" 101
expect_start "CR LF" "run-suite: tool: $work/tools/crlf (QUORL_BINARY)
run-suite: version: none (\`--version\` exited 2)
run-suite: GOLDEN_EXPLAIN=1 (this script's default; set it to change it)
$defaults
"
expect_line "CR LF" "test golden_list_empty ... FAILED"
# The explanation writes the CR out where a reader sees it.
expect_text "CR LF" '[]\r'

# A tool that never ends `live list`: stopped after the default time limit.
cat >"$work/tools/hang" <<EOF
#!/bin/sh
[ "\$*" = "live list" ] && exec sleep 600
exec "$build_dir/quorl" "\$@"
EOF
chmod +x "$work/tools/hang"
run "$work/elsewhere" QUORL_BINARY=../tools/hang -- --exact golden_list_empty
expect_status "hung tool" 101
expect_line "hung tool" "test golden_list_empty ... FAILED"
expect_text "hung tool" "the tool ran longer than 10 s and was stopped"

# A tool that writes outside its home: refused and named by default, where
# this system can confine; written with GOLDEN_CONFINE=0.
cat >"$work/tools/outside" <<EOF
#!/bin/sh
[ "\$*" = "live list" ] && echo x >"$work/outside"
exec "$build_dir/quorl" "\$@"
EOF
chmod +x "$work/tools/outside"
if [ -z "$note" ]; then
  run "$work/elsewhere" QUORL_BINARY=../tools/outside -- --exact golden_list_empty
  expect_status "write outside" 101
  expect_line "write outside" "failed to run live.sh list: the tool tried to write outside its home: $(realpath "$work")/outside (open for writing, refused)"
  [ ! -e "$work/outside" ] || failed "write outside: the file was written"
else
  skip "a write outside refused (${note#note: })"
fi
run "$work/elsewhere" QUORL_BINARY=../tools/outside GOLDEN_CONFINE=0 -- --exact golden_list_empty
expect_status "confinement off" 0
expect_line "confinement off" "run-suite: GOLDEN_CONFINE=0 (yours)"
[ -e "$work/outside" ] || failed "confinement off: the file was not written"

# `--version` owned as a case's tool run is: a daemon it starts in a session
# of its own ends with it, and of a 100 MB version line only the first 4 KiB
# is read. Unconfined, so that the daemon can leave its pid where this test
# reads it.
cat >"$work/tools/version_daemon" <<EOF
#!/bin/sh
if [ "\$1" = --version ]; then
  setsid sh -c 'echo \$\$ >"$work/daemon.pid"; exec sleep 300' </dev/null >/dev/null 2>&1 &
  while [ ! -s "$work/daemon.pid" ]; do sleep 0.05; done
  head -c 100000000 /dev/zero | tr '\\000' v
  exit 0
fi
exec "$build_dir/quorl" "\$@"
EOF
chmod +x "$work/tools/version_daemon"
run "$work/elsewhere" QUORL_BINARY=../tools/version_daemon GOLDEN_CONFINE=0 -- --exact golden_list_empty
expect_status "version daemon" 0
expect_line "version daemon" "run-suite: version: $(printf 'v%.0s' $(seq 4096)) ... (cut: no line end in the first 4096 bytes)"
if [ -s "$work/daemon.pid" ] && kill -0 "$(cat "$work/daemon.pid")" 2>/dev/null; then
  failed "the daemon started by --version outlived the script"
  kill -KILL "$(cat "$work/daemon.pid")" 2>/dev/null || true
fi

# A first build says so before it starts, with its expected time.
fresh=$work/fresh-build
mkdir "$work/fresh-tmp"
(GOLDEN_BUILD_DIR=$fresh TMPDIR=$work/fresh-tmp exec setsid bash "$script" --list >"$work/fresh.out" 2>&1 </dev/null) &
fresh_pid=$!
for _ in $(seq 100); do [ -s "$work/fresh.out" ] && break; sleep 0.1; done
kill -KILL -- "-$fresh_pid" 2>/dev/null || true
wait "$fresh_pid" 2>/dev/null || true
first=$(head -n 1 "$work/fresh.out")
[ "$first" = "run-suite: build: first build of golden_live in $fresh, about 3 minutes on two cores" ] ||
  failed "first build: the first line is '$first'"
rm -rf "$fresh"

# An up-to-date tree that the user cannot write (root built it; a CI job runs
# as an ordinary user, with no terminal) is used as it is.
if [ "$(id -u)" = 0 ] && command -v runuser >/dev/null && [ -z "$(find "$build_dir" -maxdepth 0 -perm -o+w)" ] &&
  runuser -u nobody -- test -x "$build_dir/golden_live" -a -r "$script" 2>/dev/null; then
  shared=$work/shared
  mkdir -p "$shared/tmp"
  chmod 755 "$work" "$shared"
  chmod 1777 "$shared/tmp"
  status=0
  out=$(cd "$shared" && runuser -u nobody -- env TMPDIR="$shared/tmp" GOLDEN_BUILD_DIR="$build_dir" \
    setsid bash "$script" --exact golden_list_empty 2>&1 </dev/null) || status=$?
  expect_status "tree not writable" 0
  expect_start "tree not writable" "run-suite: build: $build_dir is up to date and not writable by you: used as it is
run-suite: tool: $build_dir/quorl (the stand-in)
run-suite: version: quorl 0.0.0 (golden_live stand-in)
"
  expect_line "tree not writable" "test golden_list_empty ... ok"
  left=$(ls -A "$shared/tmp")
  [ -z "$left" ] || failed "left in the shared TMPDIR: $left"
  rm -rf "$shared"
else
  skip "the not-writable tree (needs root, runuser, and a tree others can read but not write)"
fi

left=$(ls -A "$TMPDIR")
[ -z "$left" ] || failed "left in TMPDIR: $left"

end_checks "$failures" "run-suite"
