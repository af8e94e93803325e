#!/usr/bin/env bash
# The installed suite runs anywhere: installed from the build tree under
# test, then moved, it reads its golden files beside itself and tests the
# stand-in installed with it, green with the source and build trees hidden
# (a mount namespace, as root); a golden file changed in the installed tree
# is the one a failure names. `--component suite` leaves the stand-in out.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
unset QUORL_BINARY GOLDEN_EXPLAIN GOLDEN_TOOL_TIMEOUT GOLDEN_TOOL_OUTPUT_LIMIT GOLDEN_JUNIT_PATH GOLDEN_RECORD_DIR
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
mv "$work/prefix" "$work/moved"
suite=$work/moved/bin/golden_live
golden=$work/moved/share/golden_live/tests/golden/live
for file in "$suite" "$work/moved/bin/quorl" "$golden/list_empty.stdout" "$golden/list_empty.exitcode"; do
  [ -f "$file" ] || failed "not installed: $file"
done

# With the trees the build knows of hidden under empty folders (the build
# tree first: it may lie inside the source tree).
hidden() {
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs none "$2" && mount -t tmpfs none "$1" && shift 2 && exec "$@"' \
      hide "$source_dir" "$build_dir" "$@"
  else
    echo "note: the trees stay visible (hiding them needs root and a mount namespace)" >&2
    "$@"
  fi
}
status=0
out=$(cd "$work" && hidden "$suite" --color never 2>&1 </dev/null) || status=$?
[ "$status" = 0 ] || failed "the installed suite, trees hidden: status $status"$'\n'"$out"
grep -qF "test result: ok. 14 passed; 0 failed;" <<<"$out" || failed "the installed suite, trees hidden:"$'\n'"$out"

# The installed golden file is the one read: a changed one fails its case
# and is named by its installed path.
printf '[0]\n' >"$golden/list_empty.stdout"
status=0
out=$(cd "$work" && GOLDEN_EXPLAIN=1 hidden "$suite" --color never --exact golden_list_empty 2>&1 </dev/null) ||
  status=$?
[ "$status" = 101 ] || failed "a changed installed golden file: status $status"$'\n'"$out"
grep -qF -- "--- $golden/list_empty.stdout (golden)" <<<"$out" ||
  failed "a changed installed golden file is not named:"$'\n'"$out"

# The stand-in is a component of its own.
cmake --install "$build_dir" --prefix "$work/suite-only" --component suite >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
[ -f "$work/suite-only/bin/golden_live" ] || failed "--component suite did not install golden_live"
[ ! -e "$work/suite-only/bin/quorl" ] || failed "--component suite installed the stand-in"

left=$(ls -A "$TMPDIR")
[ -z "$left" ] || failed "left in TMPDIR: $left"
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "install: all checks passed"
