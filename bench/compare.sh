#!/usr/bin/env bash
# The whole suite against the bare work of its fourteen cases, serially and
# on two lanes, alternated round by round; prints the medians and ratios.
#
#   bash bench/compare.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR holds golden_live, bench_baseline and quorl (default build-bench,
# as bench/run.sh leaves it); ROUNDS defaults to 15.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
rounds=${2:-15}
build=$(cd "$build" && pwd)

for lanes in 1 2; do
  python3 "$here/timing.py" --rounds "$rounds" \
    "golden_live --test-threads=$lanes" "$build/golden_live --test-threads=$lanes" \
    "bench_baseline --lanes=$lanes" "$build/bench_baseline --lanes=$lanes" |
    python3 -c '
import json, sys
r = json.load(sys.stdin)
print(f"{r[\"a\"]}: {r[\"median_a\"]*1000:.1f} ms   {r[\"b\"]}: {r[\"median_b\"]*1000:.1f} ms   "
      f"ratio {r[\"ratio\"]:.3f}   ({r[\"rounds\"]} rounds, medians)")'
done
