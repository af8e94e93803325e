# Sourced by the scripts that run one part of the tests (test-native.sh,
# test-sanitizers.sh, test-windows.sh). A part runs all its test steps even
# after one fails, then ends with status 1 and one line per failed step; the
# same lines go to the file named by PART_FAILURES when test-all.sh sets it.

part_failures=()
part_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# part_fail TEXT: records a failed step.
part_fail() {
  part_failures+=("$1")
}

# part_build BUILD_DIR [cmake --build arguments]: a part whose build fails has
# nothing to test, so it ends here; so does one run with PART_BUILD_ONLY=1
# (test-all.sh builds the next part that way while this one's tests run).
part_build() {
  if ! cmake --build "$@"; then
    part_fail "build of $1 failed"
    part_end
  fi
  [[ -z ${PART_BUILD_ONLY:-} ]] || part_end
}

# part_ctest BUILD_DIR [ctest arguments]: runs ctest there (its tests two at
# a time beside the waiting ones, see below), printing the output
# of every failing test; records the names of the tests that failed.
part_ctest() {
  local build=$1
  shift
  local failed_log=$build/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed_log"
  # The slots of cmake/test_resources.json: two working tests at a time,
  # the `slow` ones (which only wait) beside them.
  if ! (cd "$build" && ctest --output-on-failure \
    --resource-spec-file "$part_root/cmake/test_resources.json" "$@" </dev/null); then
    local names=""
    # Lines are "<number>:<name>".
    [[ -f $failed_log ]] && names=$(cut -d: -f2- "$failed_log" | paste -sd' ')
    part_fail "ctest in ${build##*/}: ${names:-no test failed but ctest did (see its output)}"
  fi
}

# part_test_programs BUILD_DIR [ctest selection]: the build's programs that
# the selected tests run, one target name a line: the targets named like the
# tests, which is how the tests here are made (before the build, ctest does
# not know a test's program yet). Tests that run a script are left out: what
# the script needs must be built by name.
part_test_programs() {
  local build=$1
  shift
  local targets
  # Every part builds with Ninja.
  targets=$(ninja -C "$build" -t targets all </dev/null | sed -n 's/^\([^ :/]*\): .*$/\1/p')
  ctest --test-dir "$build" -N --show-only=json-v1 "$@" </dev/null | python3 -c '
import json, sys
targets = set(sys.argv[1].split())
names = {test["name"] for test in json.load(sys.stdin)["tests"]}
print("\n".join(sorted(names & targets)))' "$targets"
}

# part_run TEXT COMMAND...: runs one more check, recorded as TEXT if it fails.
part_run() {
  local what=$1
  shift
  if ! "$@"; then part_fail "$what"; fi
}

# part_end: the part's last word. Exits.
part_end() {
  if ((${#part_failures[@]} == 0)); then
    exit 0
  fi
  if [[ -n ${PART_FAILURES:-} ]]; then
    printf '%s\n' "${part_failures[@]}" >"$PART_FAILURES"
  fi
  printf 'FAILED: %s\n' "${part_failures[@]}" >&2
  exit 1
}
