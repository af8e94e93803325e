#!/usr/bin/env bash
# The whole suite against the bare work of its fourteen cases, serially and
# on two lanes, alternated round by round; prints the medians and ratios.
# The second pair of lines compares with the bare work on a fresh thread per
# case, which the suite's design requires (each case runs on a thread of its
# own): what remains there is the cost of the suite's own code.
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
  python3 "$here/timing.py" --summary --rounds "$rounds" \
    "golden_live --test-threads=$lanes" "$build/golden_live --test-threads=$lanes" \
    "bench_baseline --lanes=$lanes" "$build/bench_baseline --lanes=$lanes"
done
for lanes in 1 2; do
  python3 "$here/timing.py" --summary --rounds "$rounds" \
    "golden_live --test-threads=$lanes" "$build/golden_live --test-threads=$lanes" \
    "bench_baseline --lanes=$lanes --thread-per-case" \
    "$build/bench_baseline --lanes=$lanes --thread-per-case"
done
