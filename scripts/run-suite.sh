#!/usr/bin/env bash
# The tool developer's entry: builds the suite and the stand-in, checks the
# tool under test, says which one it is, and runs the suite against it with
# the explanation of failures and limits on each tool run switched on.
#
# Usage: [QUORL_BINARY=path/to/quorl] scripts/run-suite.sh [golden_live arguments...]
#
# QUORL_BINARY names the tool (default: the stand-in built here); a path with
# a directory in it is taken from the directory this script is called from, a
# bare name is looked up on PATH. GOLDEN_BUILD_DIR names the build tree
# (default: build/ of the project); a first build, or a rebuild of 10 steps or
# more, is announced before it starts, with its expected time. A tree this
# user cannot write is used as it is when it is up to date (no source newer
# than its golden_live), and refused otherwise. Unless they are set, GOLDEN_EXPLAIN=1,
# GOLDEN_TOOL_TIMEOUT=10 and GOLDEN_TOOL_OUTPUT_LIMIT=1M are set: the
# stand-in's slowest case takes under 0.1 s and its largest output is under
# 1 KiB, so only a hung or flooding tool meets them, and it fails its case in
# seconds instead of holding the run. GOLDEN_CONFINE=1 is set too, unless it
# is set: each tool run may write only beneath its home and its own TMPDIR
# (Linux), and a case whose tool wrote elsewhere fails naming the paths;
# GOLDEN_CONFINE=0 turns that off. Where this system cannot confine, the
# suite says so in one line before the first case.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf 'run-suite: %s\n' "$*"; }
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$root/scripts/common.sh"
stop() { printf 'run-suite: %s\n' "$*" >&2; exit 1; }
# The path from the caller's directory, written plainly (no "." or "..").
absolute() { realpath -ms -- "$1"; }

build=$(absolute "${GOLDEN_BUILD_DIR:-$root/build}")
targets=(golden_live golden_tool_version)

# A first build takes about 3 minutes on two cores (60 steps), which is 3 s a
# step; a rebuild is announced from 10 steps on, before it starts.
seconds_per_step=3
announce_from=10
about() {
  local seconds=$(($1 * seconds_per_step))
  if ((seconds >= 90)); then echo "about $(((seconds + 30) / 60)) minutes"; else echo "about $seconds s"; fi
}

# A tree this user cannot write (one built by root for a CI user, say) is
# used as it is when no source is newer than its programs; ninja could not
# even record that nothing needs doing.
writable() { [ -w "$1" ] && { [ ! -e "$1/.ninja_log" ] || [ -w "$1/.ninja_log" ]; }; }
# The first source of the suite, the stand-in or their build files that is
# newer than FILE, if any.
newer_source() {
  find "$root/CMakeLists.txt" "$root/cmake" "$root/platform" "$root/runner" "$root/suite" "$root/tests" \
    "$root/standin" -newer "$1" -type f \( -name '*.cpp' -o -name '*.h' -o -name CMakeLists.txt -o -name '*.cmake' \) \
    -print -quit
}
if [ -d "$build" ] && ! writable "$build"; then
  for target in "${targets[@]}"; do
    [ -x "$build/$target" ] || stop "the build tree $build is not writable by you and has no $target: build it as its owner, or set GOLDEN_BUILD_DIR to a tree of your own"
  done
  changed=$(newer_source "$build/golden_live")
  [ -z "$changed" ] || stop "the build tree $build is not writable by you and is out of date ($changed is newer than its golden_live): build it as its owner, or set GOLDEN_BUILD_DIR to a tree of your own"
  say "build: $build is up to date and not writable by you: used as it is"
else
  bash "$root/scripts/install-deps.sh" build
  # Quiet unless it fails: the build's own output then says why.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if [ ! -f "$build/CMakeCache.txt" ]; then
    say "build: first build of golden_live in $build, $(about 60) on two cores"
    cmake -S "$root" -B "$build" -G Ninja -DGOLDEN_BUILD_TESTS=OFF -DGOLDEN_BUILD_BENCH=OFF >"$log" 2>&1 ||
      { cat "$log" >&2; stop "could not configure $build (output above)"; }
  else
    # Brings the build files up to date first, so that the dry run below
    # counts the real steps.
    cmake --build "$build" --target build.ninja >"$log" 2>&1 ||
      { cat "$log" >&2; stop "could not build golden_live in $build (output above)"; }
    steps=$(ninja -C "$build" -n "${targets[@]}" 2>/dev/null | grep -c '^\[' || true)
    if ((steps >= announce_from)); then
      say "build: $steps steps to bring $build up to date, $(about "$steps") on two cores"
    fi
  fi
  cmake --build "$build" --target "${targets[@]}" >>"$log" 2>&1 ||
    { cat "$log" >&2; stop "could not build golden_live in $build (output above)"; }
fi

# The tool under test and its version, then the settings of the run, each
# with where it comes from (scripts/common.sh, shared with the CI job).
find_tool "$build/quorl" "the stand-in" || stop "$problem"
say_tool "$build/golden_tool_version"
run_settings

# exec leaves no shell to run the exit trap: the log goes first.
[ -z "${log:-}" ] || rm -f "$log"
trap - EXIT
QUORL_BINARY=$tool exec "$build/golden_live" "$@"
