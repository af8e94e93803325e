#!/usr/bin/env bash
# Builds everything and runs every test: the native self-tests and the suite,
# then the Windows build's self-tests and the suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build-test -G Ninja
cmake --build build-test
(cd build-test && ctest -j2 --output-on-failure </dev/null)
./build-test/golden_live </dev/null
bash scripts/test-windows.sh
