# shellcheck shell=bash
# Sourced by the script tests: a check that cannot be made here is reported
# as skipped, never passed. `skip REASON` prints "skipped: REASON";
# `end_checks FAILURES NAME` ends the script: 1 when a check failed, else 77
# (ctest's SKIP_RETURN_CODE, cmake/golden_tests.cmake) when one was skipped,
# else 0 with "NAME: all checks passed".
skips=0
skip() {
  echo "skipped: $*"
  skips=$((skips + 1))
}
end_checks() {
  if [ "$1" -ne 0 ]; then exit 1; fi
  if [ "$skips" -ne 0 ]; then
    echo "$2: the other checks passed, $skips skipped"
    exit 77
  fi
  echo "$2: all checks passed"
  exit 0
}
