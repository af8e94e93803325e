# Sourced by the scripts that run one part of the tests (test-native.sh,
# test-sanitizers.sh, test-windows.sh). A part runs all its test steps even
# after one fails, then ends with status 1 and one line per failed step; the
# same lines go to the file named by PART_FAILURES when test-all.sh sets it.
# Before that it lists every test that skipped work, with the reasons the
# test gave, one line each ("skipped: TEST: REASON"); the same lines go to
# the file named by PART_SKIPS when that is set.

part_failures=()
part_skips=()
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
  local results=$build/Testing/Temporary/part-results.xml
  rm -f "$failed_log" "$results"
  # The slots of cmake/test_resources.json: two working tests at a time,
  # the `slow` ones (which only wait) beside them.
  local status=0
  (cd "$build" && ctest --output-on-failure --output-junit "$results" \
    --resource-spec-file "$part_root/cmake/test_resources.json" "$@" </dev/null) || status=$?
  if [[ -f $results ]]; then
    local skipped
    skipped=$(part_skipped_tests "$results") || skipped="skipped: (ctest's results in $results could not be read)"
    [[ -z $skipped ]] || mapfile -t -O "${#part_skips[@]}" part_skips <<<"$skipped"
  fi
  if ((status != 0)); then
    local names=""
    # Lines are "<number>:<name>".
    [[ -f $failed_log ]] && names=$(cut -d: -f2- "$failed_log" | paste -sd' ')
    part_fail "ctest in ${build##*/}: ${names:-no test failed but ctest did (see its output)}"
  fi
}

# part_skipped_tests RESULTS: one line "skipped: TEST: REASON" for each reason
# a skipped test gave in its output (its lines "skipped: REASON": every
# GoogleTest program's and script test's way, see cmake/golden_tests.cmake),
# or ctest's own reason; RESULTS is ctest's --output-junit file.
part_skipped_tests() {
  python3 -c '
import sys, xml.etree.ElementTree as tree
for case in tree.parse(sys.argv[1]).getroot().iter("testcase"):
    skipped = case.find("skipped")
    if skipped is None:
        continue
    name = case.get("name")
    reasons = [line[len("skipped: "):] for line in (case.findtext("system-out") or "").splitlines()
               if line.startswith("skipped: ")]
    for reason in reasons or [skipped.get("message") or "(no reason given)"]:
        print(f"skipped: {name}: {reason}")' "$1"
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
  if ((${#part_skips[@]})); then
    printf '%s\n' "${part_skips[@]}"
    [[ -z ${PART_SKIPS:-} ]] || printf '%s\n' "${part_skips[@]}" >"$PART_SKIPS"
  fi
  if ((${#part_failures[@]} == 0)); then
    exit 0
  fi
  if [[ -n ${PART_FAILURES:-} ]]; then
    printf '%s\n' "${part_failures[@]}" >"$PART_FAILURES"
  fi
  printf 'FAILED: %s\n' "${part_failures[@]}" >&2
  exit 1
}
