#!/usr/bin/env bash
# The native part: builds everything into build-test/ (warnings are errors),
# runs every self-test (two working at a time), and the suite against the stand-in.
# Extra arguments go to ctest (e.g. -LE slow, -R runner_).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/test-part.sh
bash scripts/install-deps.sh test || { part_fail "packages missing"; part_end; }

build=$PWD/build-test
cmake -S . -B "$build" -G Ninja -DGOLDEN_WERROR=ON || { part_fail "configure of build-test failed"; part_end; }
part_build "$build"
part_ctest "$build" -j4 "$@"
part_run "the suite (build-test/golden_live)" "$build/golden_live" </dev/null
part_end
