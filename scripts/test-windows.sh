#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 into build-windows/ and runs
# every self-test and the suite itself (against the stand-in quorl.exe) under
# Wine, in a Wine prefix of the build's own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh windows

build=$root/build-windows
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DGOLDEN_BUILD_BENCH=OFF
cmake --build "$build"

export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No window, no prompt to install Mono or Gecko, which nothing here needs.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$WINEPREFIX"
# One server for the whole run, so that each program starts in a fraction of
# a second instead of bringing Wine up anew; stopped however the run ends.
# (One left running for this prefix by an interrupted run serves as well.)
wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
if ! wine wineboot -i </dev/null >"$build/wineboot.log" 2>&1; then
  cat "$build/wineboot.log" >&2
  exit 1
fi

(cd "$build" && ctest --output-on-failure </dev/null)
wine "$build/golden_live.exe" </dev/null
