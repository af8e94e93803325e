#!/usr/bin/env bash
# The sanitizer parts.
#   address: builds build-asan/ with AddressSanitizer (leaks included) and
#            UndefinedBehaviorSanitizer; runs every self-test and the suite.
#   thread:  builds build-tsan/ with ThreadSanitizer (the programs of the tests
#            it runs); runs the runner, suite, end-to-end and stress
#            self-tests and the suite.
# Any sanitizer report fails the part, from whichever program it comes: the
# tests, the suite, the fake tools and their children all write reports to
# files in <build>/sanitizer-reports/, which are printed at the end.
# Usage: scripts/test-sanitizers.sh address|thread [ctest arguments]
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/test-part.sh
usage="usage: scripts/test-sanitizers.sh address|thread [ctest arguments]"
kind=${1:-}
shift || true
case $kind in
  address)
    build=$PWD/build-asan preset=asan
    select=()
    ;;
  thread)
    build=$PWD/build-tsan preset=tsan
    select=(-R '^(runner_|suite_|stress_)|e2e')
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh test || { part_fail "packages missing"; part_end; }

# The tree's settings: CMakePresets.json.
cmake --preset "$preset" || { part_fail "configure of ${build##*/} failed"; part_end; }
# A part that runs a selection of the tests builds only their programs (and
# what those run), besides the suite and the stand-in.
targets=()
if ((${#select[@]})); then
  mapfile -t targets < <(part_test_programs "$build" "${select[@]}")
  targets=(--target golden_live quorl "${targets[@]}")
fi
part_build "$build" "${targets[@]}"

reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# The first finding ends the program; each program writes report.<pid>.
common="halt_on_error=1:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"
# The stress test's flood at 16 MiB instead of 256: the same paths, far
# beyond any pipe buffer, in a fraction of the instrumented time.
export STRESS_FLOOD_BYTES=$((16 << 20))

part_ctest "$build" -j4 "${select[@]}" "$@"
part_run "the suite (${build##*/}/golden_live)" "$build/golden_live" </dev/null

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  for report in "${found[@]}"; do
    printf '\n==== %s\n' "$report" >&2
    cat "$report" >&2
  done
  part_fail "sanitizer reports: ${found[*]}"
fi
part_end
