#!/usr/bin/env bash
# The Windows part: builds the Windows programs with mingw-w64 into
# build-windows/ (warnings are errors) and runs every self-test and the suite
# itself (against the stand-in quorl.exe) under Wine, in a Wine prefix of the
# build's own, two working tests at a time (see test-part.sh). Extra arguments go to ctest (e.g. -R windows_).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/test-part.sh
bash scripts/install-deps.sh windows || { part_fail "packages missing"; part_end; }

build=$root/build-windows
# The tree's settings: CMakePresets.json.
cmake --preset mingw || { part_fail "configure of build-windows failed"; part_end; }
part_build "$build"

export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No window, no prompt to install Mono or Gecko, which nothing here needs.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$WINEPREFIX"

# The processes of our prefix whose command line starts with $1.
prefix_processes() {
  local pid
  for pid in /proc/[0-9]*; do
    {
      tr '\0' '\n' <"$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
        tr '\0' ' ' <"$pid/cmdline" | grep -qiF "$1" && echo "${pid#/proc/}"
    } 2>/dev/null
  done
}

# One server for the whole run, so that each program starts in a fraction of
# a second instead of bringing Wine up anew; stopped however the run ends.
# (One left running for this prefix by an interrupted run serves as well.)
# Everything Wine needs is started here, before the first test, with its
# standard streams on /dev/null: a Wine service inherits the streams of the
# program that first needs it, and one started by a test would hold that
# test's output open for as long as the server lives. (The emulator,
# scripts/wine-run.sh, keeps ctest safe from such a late start all the same.)
wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
if ! wine wineboot -i </dev/null >/dev/null 2>&1; then
  part_fail "wine wineboot -i failed (run it by hand with WINEPREFIX=$WINEPREFIX to see why)"
  part_end
fi
# The service manager and the services it starts by itself must be up now.
for service in 'services.exe' 'plugplay.exe' 'svchost.exe' 'winedevice.exe'; do
  if [[ -z $(prefix_processes "\\system32\\$service") ]]; then
    part_fail "Wine's $service is not running after wineboot"
    part_end
  fi
done

# The stress test's flood at 16 MiB instead of 256, as in the sanitizer
# parts: the same paths, far beyond any pipe buffer, where Wine's pipes would
# otherwise take minutes. The tests run two at a time beside the slow ones,
# like the other parts: each makes its own homes, files and processes.
export STRESS_FLOOD_BYTES=$((16 << 20))
part_ctest "$build" -j4 "$@"
part_run "the suite (build-windows/golden_live.exe)" scripts/wine-run.sh wine "$build/golden_live.exe" </dev/null
part_end
