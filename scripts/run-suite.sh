#!/usr/bin/env bash
# Builds the project and runs the suite against the stand-in tool it builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DGOLDEN_BUILD_TESTS=OFF -DGOLDEN_BUILD_BENCH=OFF
cmake --build build
exec ./build/golden_live "$@"
