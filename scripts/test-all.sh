#!/usr/bin/env bash
# Builds everything and runs every test: the self-tests and the suite itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build-test -G Ninja
cmake --build build-test
(cd build-test && ctest --output-on-failure)
./build-test/golden_live
