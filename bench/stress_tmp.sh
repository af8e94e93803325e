#!/usr/bin/env bash
# Runs the whole suite many times with TMPDIR pointed at a fresh directory
# and checks after every run that no sandbox home was left in it.
#
#   bash bench/stress_tmp.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds golden_live (default build-bench); RUNS defaults to 1000.
# Odd runs are serial, even runs parallel. Exits 1 at the first run that
# fails or leaves anything behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
runs=${2:-1000}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then threads=1; else threads=2; fi
  if ! TMPDIR=$tmp "$build/golden_live" --test-threads=$threads >"$tmp.out" 2>&1; then
    echo "run $i (--test-threads=$threads) failed:" >&2
    cat "$tmp.out" >&2
    rm -f "$tmp.out"
    exit 1
  fi
  left=$(find "$tmp" -mindepth 1 | head -n 20)
  if [ -n "$left" ]; then
    echo "run $i (--test-threads=$threads) left behind:" >&2
    echo "$left" >&2
    rm -f "$tmp.out"
    exit 1
  fi
done
rm -f "$tmp.out"
echo "$runs runs, nothing left in TMPDIR"
