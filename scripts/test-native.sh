#!/usr/bin/env bash
# The native part: builds everything into build-test/ (warnings are errors),
# runs every self-test (two working at a time), and the suite against the stand-in.
# Extra arguments go to ctest (e.g. -R runner_). --quick first: the edit
# loop, every test but those labelled slow (they wait out a minute-long
# deadline) or long (the stress test), then the suite.
# Usage: scripts/test-native.sh [--quick] [ctest arguments]
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/test-part.sh
bash scripts/install-deps.sh test || { part_fail "packages missing"; part_end; }

build=$PWD/build-test
cmake --preset native || { part_fail "configure of build-test failed"; part_end; }
part_build "$build"
quick=()
if [[ ${1:-} == --quick ]]; then
  shift
  quick=(-LE 'slow|long')
fi
part_ctest "$build" -j4 "${quick[@]}" "$@"
part_run "the suite (build-test/golden_live)" "$build/golden_live" </dev/null
part_end
