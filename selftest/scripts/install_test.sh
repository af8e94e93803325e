#!/usr/bin/env bash
# The installed suite runs anywhere: installed from the build tree under
# test, then moved, it reads its golden files beside itself and tests the
# stand-in installed with it, green with the source and build trees hidden
# (a mount namespace, as root); a golden file changed in the installed tree
# is the one a failure names. `--component suite` leaves the stand-in out,
# and the install needs only what a build of golden_live builds (all that
# scripts/run-suite.sh builds). No installed or packaged file names the
# source or build tree, the programs included; so a lone copy of the
# installed suite, or one installed without the stand-in, run with
# QUORL_BINARY unset and the trees in place, stops before any case saying to
# set it. The Debian package (`cpack -G DEB`) holds the suite alone,
# stripped: unpacked elsewhere it runs green against the stand-in and its CI
# job refuses a missing quorl. The cases expected are read from the case
# source, never counted here.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
unset QUORL_BINARY GOLDEN_EXPLAIN GOLDEN_TOOL_TIMEOUT GOLDEN_TOOL_OUTPUT_LIMIT GOLDEN_JUNIT_PATH GOLDEN_RECORD_DIR \
  GOLDEN_CONFINE SUITE REPORT TIME_LIMIT
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }
# shellcheck source-path=SCRIPTDIR source=skips.sh
source "$(dirname "$0")/skips.sh"
# shellcheck source-path=SCRIPTDIR source=installed_lib.sh
source "$(dirname "$0")/installed_lib.sh"

cases=$(case_names)
count=$(wc -l <<<"$cases")
[ -n "$cases" ] || { echo "FAILED: no case head in $source_dir/tests/golden_live.cpp"; exit 1; }

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
mv "$work/prefix" "$work/moved"
suite=$work/moved/bin/golden_live
golden=$work/moved/share/golden_live/tests/golden/live
for file in "$suite" "$work/moved/bin/quorl" "$work/moved/share/golden_live/ci-job.sh" \
  "$work/moved/share/golden_live/common.sh" "$work/moved/libexec/golden_live/golden_tool_version"; do
  [ -f "$file" ] || failed "not installed: $file"
done
# Every golden file, and nothing else in their folder.
diff <(cd "$source_dir/tests/golden/live" && ls -A) <(cd "$golden" && ls -A) >"$work/diff" ||
  failed "the installed golden files differ from the source's:"$'\n'"$(cat "$work/diff")"

status=0
listed=$(cd "$work" && hidden "$suite" --list 2>&1 </dev/null | sed -n 's/: test$//p') || status=$?
[ "$listed" = "$cases" ] || failed "the installed suite lists other cases than the case source holds:"$'\n'"$listed"
status=0
out=$(cd "$work" && hidden "$suite" --color never 2>&1 </dev/null) || status=$?
[ "$status" = 0 ] || failed "the installed suite, trees hidden: status $status"$'\n'"$out"
grep -qF "test result: ok. $count passed; 0 failed;" <<<"$out" || failed "the installed suite, trees hidden:"$'\n'"$out"

# The installed golden file is the one read: a changed one fails its case
# (a case is named by its golden name with golden_ before it), and is named
# by its installed path.
stdouts=("$golden"/*.stdout)
name=$(basename "${stdouts[0]}" .stdout)
printf 'changed\n' >>"$golden/$name.stdout"
status=0
out=$(cd "$work" && GOLDEN_EXPLAIN=1 hidden "$suite" --color never --exact "golden_$name" 2>&1 </dev/null) ||
  status=$?
[ "$status" = 101 ] || failed "a changed installed golden file: status $status"$'\n'"$out"
grep -qF -- "--- $golden/$name.stdout (golden)" <<<"$out" ||
  failed "a changed installed golden file is not named:"$'\n'"$out"
cp "$source_dir/tests/golden/live/$name.stdout" "$golden/"

# The stand-in is a component of its own.
cmake --install "$build_dir" --prefix "$work/suite-only" --component suite >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
[ -f "$work/suite-only/bin/golden_live" ] || failed "--component suite did not install golden_live"
[ ! -e "$work/suite-only/bin/quorl" ] || failed "--component suite installed the stand-in"

# No installed program names the trees, so none can fall back to them:
# debug information aside, which the packages strip (the package's own
# programs are looked at below as they are).
# names_tree TITLE FILE...: fails for each file that holds a tree's path.
# A sanitizer's program keeps the source's file names for its reports (no
# user installs one): there only the paths it could fall back to count.
tree_paths=(-e "$source_dir" -e "$build_dir")
if grep -qE '^GOLDEN_SANITIZE:[A-Z]*=.+' "$build_dir/CMakeCache.txt"; then
  tree_paths=(-e "$build_dir/quorl" -e "$source_dir/tests/golden/")
fi
names_tree() {
  local title=$1 file
  shift
  for file in "$@"; do
    grep -qaF "${tree_paths[@]}" "$file" && failed "$title $file names the source or build tree"
  done
  return 0
}
while IFS= read -r -d '' file; do
  if head -c 4 "$file" | grep -q ELF; then
    objcopy --strip-debug "$file" "$work/bare" && names_tree "installed (debug information aside)" "$work/bare"
  else
    names_tree installed "$file"
  fi
done < <(find "$work/moved" -type f -print0)

# away_run TITLE STATUS LINE SUITE: SUITE run with QUORL_BINARY unset and the
# trees in place ends at once with STATUS, its last line LINE, no case run.
away_run() {
  status=0
  out=$(cd "$work" && "$4" --color never 2>&1 </dev/null) || status=$?
  [ "$status" = "$2" ] && [ "$(tail -n 1 <<<"$out")" = "$3" ] || failed "$1: status $status"$'\n'"$out"
  left=$(ls -A "$TMPDIR")
  [ -z "$left" ] || failed "$1: a case ran: $left"
}
# Without the stand-in, and QUORL_BINARY unset, there is nothing to test.
away_run "the suite installed alone" 101 "QUORL_BINARY is unset and no quorl is installed beside golden_live (there is\
 no $work/suite-only/bin/quorl): set QUORL_BINARY to the tool to test" "$work/suite-only/bin/golden_live"
# A lone copy, away from its golden files, never falls back to the build's.
mkdir "$work/lone"
cp "$suite" "$work/lone/"
away_run "a lone copy of the installed suite" 101 "no golden files at $work/share/golden_live/tests/golden/live: this\
 installed golden_live reads those installed with it; install the suite again, or run the golden_live installed\
 with them; and set QUORL_BINARY to the tool to test" "$work/lone/golden_live"

# Every program installed is one that building golden_live builds (what
# run-suite.sh builds), so `cmake --install` works right after it.
if [ -f "$build_dir/build.ninja" ]; then
  built=$(ninja -C "$build_dir" -t commands golden_live | grep -o -- ' -o [^ ]*' | sed 's/^ -o //; s#.*/##')
  while IFS= read -r -d '' program; do
    grep -qxF -- "$(basename "$program")" <<<"$built" ||
      failed "installed, but not built with golden_live: $program"
  done < <(find "$work/moved" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print0)
else
  skip "what a build of golden_live builds, against what is installed: not a Ninja tree"
fi

# The Debian package, made where the build tree is left alone. This tree's
# build type is not Release (a Release tree makes the package as it is).
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
package=(cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/package")
if [ "$type" != Release ]; then
  status=0
  out=$("${package[@]}" 2>&1) || status=$?
  # CMake wraps the message's lines.
  [ "$status" != 0 ] && tr -s ' \n' '  ' <<<"$out" |
    grep -qF "a DEB package is made from a Release build, and this tree is built $type" ||
    failed "cpack -G DEB of a $type tree: status $status"$'\n'"$out"
  package+=(-D CPACK_GOLDEN_ANY_BUILD_TYPE=ON)
fi
"${package[@]}" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/package/*.deb)
if [ "${#debs[@]}" != 1 ] || [ "$(basename "${debs[0]}")" != golden-live_0.1.0_amd64.deb ]; then
  failed "cpack -G DEB made: ${debs[*]}"
else
  deb=${debs[0]}
  contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's#^\./##; s#/$##')
  for path in usr/bin/golden_live usr/share/golden_live/ci-job.sh usr/share/golden_live/common.sh \
    usr/libexec/golden_live/golden_tool_version; do
    grep -qxF "$path" <<<"$contents" || failed "not in the package: /$path"
  done
  for file in "$source_dir"/tests/golden/live/*; do
    grep -qxF "usr/share/golden_live/tests/golden/live/$(basename "$file")" <<<"$contents" ||
      failed "golden file not in the package: $(basename "$file")"
  done
  ! grep -E '(^|/)quorl$' <<<"$contents" || failed "the package holds a quorl"
  [ "$(grep -c '^usr/bin/' <<<"$contents")" = 1 ] || failed "the package has more in /usr/bin:"$'\n'"$contents"
  dpkg -x "$deb" "$work/root"
  for program in usr/bin/golden_live usr/libexec/golden_live/golden_tool_version; do
    what=$(file -b "$work/root/$program")
    [[ $what == *ELF*", stripped"* ]] || failed "packaged /$program is not stripped: $what"
  done
  while IFS= read -r -d '' file; do names_tree packaged "$file"; done < <(find "$work/root" -type f -print0)

  # Unpacked elsewhere, it reads its own golden files and tests the tool named.
  status=0
  out=$(cd "$work" && QUORL_BINARY=$work/moved/bin/quorl hidden "$work/root/usr/bin/golden_live" --color never \
    2>&1 </dev/null) || status=$?
  [ "$status" = 0 ] && grep -qF "test result: ok. $count passed; 0 failed;" <<<"$out" ||
    failed "the packaged suite against the stand-in, trees hidden: status $status"$'\n'"$out"
  # With QUORL_BINARY unset its job tests the quorl beside it, and there is
  # none: one line, status 3, nothing run.
  status=0
  out=$(cd "$work" && REPORT=$work/report.xml hidden bash "$work/root/usr/share/golden_live/ci-job.sh" 2>&1 \
    </dev/null) || status=$?
  [ "$status" = 3 ] && [ "$out" = "ci-job: no tool at $work/root/usr/bin/quorl (the quorl beside golden_live)" ] ||
    failed "the packaged job, no quorl: status $status"$'\n'"$out"
fi

left=$(ls -A "$TMPDIR")
[ -z "$left" ] || failed "left in TMPDIR: $left"
end_checks "$failures" "install"
