#!/usr/bin/env bash
# Every benchmark of the suite's own cost, ending with a markdown table of
# the measured ratios and their targets.
#
#   bash bench/run.sh
#
# Builds a Release tree in build-bench (BENCH_BUILD_DIR overrides it, and
# BENCH_BUILD_TYPE the build type), then measures:
#   1. golden_live against bench_baseline (the cases' bare work), serially and
#      on two lanes, alternated round by round (BENCH_ROUNDS, default 15);
#      then against the bare work on a fresh thread per case, as the runner
#      must run cases, which leaves the cost of the suite's own code;
#   2. the runner's cost per case on synthetic tables of 1,000 and 10,000
#      empty cases (Google Benchmark, in process), and the runner's whole
#      entry on both tables as processes;
#   3. start-up: golden_live --list against /bin/true (BENCH_START_ROUNDS,
#      default 200), and against another build's golden_live --list when
#      BENCH_START_REFERENCE names it (e.g. a Release build of an older commit);
#   4. peak memory of golden_live while the tool writes 256 MiB to standard
#      error, with the case passing and failing;
#   5. what owning a tool's whole tree costs: one run of /bin/true under a
#      keeper and bare (Google Benchmark), and the cases' bare work with and
#      without keepers (bench_baseline --keepers), also pinned to one CPU;
#   6. what confining each tool run costs (Linux): golden_live against the
#      stand-in with GOLDEN_CONFINE=1 and with it unset, on one and two lanes.
# Intermediate results are kept in BUILD_DIR/bench-results; BENCH_REPORT_ONLY=1
# prints the table again from them without measuring.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
build_type=${BENCH_BUILD_TYPE:-Release}
rounds=${BENCH_ROUNDS:-15}
start_rounds=${BENCH_START_ROUNDS:-200}

if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
  else
    echo "bench/run.sh: /usr/bin/time is missing (Debian package 'time')" >&2
    exit 1
  fi
fi

if [ -z "${BENCH_REPORT_ONLY:-}" ]; then
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DGOLDEN_BUILD_TESTS=ON -DGOLDEN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target golden_live quorl bench_baseline bench_runner_overhead \
  bench_runner_table bench_tool_run stress_quorl >/dev/null
build=$(cd "$build" && pwd)
results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"

# Times two commands side by side, alternated for ROUNDS rounds, into
# RESULT in the results folder: side_by_side ROUNDS RESULT NAME CMD NAME CMD
side_by_side() {
  local count=$1 result=$2
  shift 2
  python3 "$here/timing.py" --rounds "$count" "$@" >"$results/$result"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "1/4 whole run against the bare work ($rounds rounds each)" >&2
for lanes in 1 2; do
  side_by_side "$rounds" whole_$lanes.json \
    "golden_live --test-threads=$lanes" "$build/golden_live --test-threads=$lanes" \
    "bench_baseline --lanes=$lanes" "$build/bench_baseline --lanes=$lanes"
done
for lanes in 1 2; do
  side_by_side "$rounds" whole_threads_$lanes.json \
    "golden_live --test-threads=$lanes" "$build/golden_live --test-threads=$lanes" \
    "bench_baseline --lanes=$lanes --thread-per-case" \
    "$build/bench_baseline --lanes=$lanes --thread-per-case"
done

echo "2/4 runner overhead per case" >&2
# Repetitions in random interleaving, so a busy spell of the machine is
# spread over all of them; the medians are used.
"$build/bench_runner_overhead" --benchmark_format=json --benchmark_min_time=0.3 \
  --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  >"$results/runner_overhead.json" 2>/dev/null
for workers in 1 2; do
  side_by_side "$rounds" entry_$workers.json \
    "entry, 10000 cases" "env BENCH_RUNNER_CASES=10000 $build/bench_runner_table --test-threads=$workers" \
    "entry, 1000 cases" "env BENCH_RUNNER_CASES=1000 $build/bench_runner_table --test-threads=$workers"
done

echo "3/4 start-up ($start_rounds rounds)" >&2
side_by_side "$start_rounds" startup.json \
  "golden_live --list" "$build/golden_live --list" "/bin/true" "/bin/true"
rm -f "$results/startup_reference.json"
if [ -n "${BENCH_START_REFERENCE:-}" ]; then
  side_by_side "$start_rounds" startup_reference.json \
    "golden_live --list" "$build/golden_live --list" \
    "reference --list" "$BENCH_START_REFERENCE --list"
fi

echo "4/4 peak memory under a 256 MiB flood" >&2
for variant in pass fail; do
  extra=()
  [ "$variant" = fail ] && extra=(STRESS_DROP_STDERR=1)
  env QUORL_BINARY="$build/stress_quorl" STRESS_MODE=flood "${extra[@]}" \
    /usr/bin/time -v "$build/golden_live" golden_list_empty --exact --test-threads=1 \
    >/dev/null 2>"$results/memory_$variant.txt" || true
done
/usr/bin/time -v "$build/golden_live" --test-threads=1 >/dev/null 2>"$results/memory_plain.txt"

echo "+ one tool run, bare and under a keeper" >&2
"$build/bench_tool_run" --benchmark_format=json --benchmark_min_time=0.5 \
  --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  >"$results/tool_run.json" 2>/dev/null
# The fourteen cases' bare work with and without keepers: the whole-run cost
# of owning every tool's tree. Pinned to one CPU as well, which leaves the
# keepers' own work without the scheduler's moves between CPUs.
for lanes in 1 2; do
  side_by_side "$rounds" keepers_$lanes.json \
    "bench_baseline --lanes=$lanes --keepers" "$build/bench_baseline --lanes=$lanes --keepers" \
    "bench_baseline --lanes=$lanes" "$build/bench_baseline --lanes=$lanes"
done
rm -f "$results/keepers_pinned.json"
if command -v taskset >/dev/null; then
  side_by_side "$rounds" keepers_pinned.json \
    "pinned, --keepers" "taskset -c 0 $build/bench_baseline --lanes=1 --keepers" \
    "pinned, bare" "taskset -c 0 $build/bench_baseline --lanes=1"
fi

echo "+ a whole run, confined and not" >&2
# Where this system cannot confine, the suite's note is on standard error
# and the row measures nothing.
for lanes in 1 2; do
  side_by_side "$rounds" confined_$lanes.json \
    "GOLDEN_CONFINE=1 golden_live --test-threads=$lanes" \
    "env GOLDEN_CONFINE=1 $build/golden_live --test-threads=$lanes" \
    "golden_live --test-threads=$lanes" "env -u GOLDEN_CONFINE $build/golden_live --test-threads=$lanes"
done

else
  build=$(cd "$build" && pwd)
  results=$build/bench-results
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$results" "$build_type" "$load_before" "$load_after" <<'EOF'
import json, re, statistics, sys
results, build_type, load_before, load_after = sys.argv[1:5]

def load(name):
    with open(f"{results}/{name}") as f:
        return json.load(f)

def peak_kib(name):
    with open(f"{results}/{name}") as f:
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))

rows = []
def row(what, measured, reference, ratio, target, limit):
    rows.append((what, measured, reference, f"{ratio:.2f}", target, "yes" if ratio <= limit else "**no**"))

def ms(seconds):
    return f"{seconds * 1000:.1f} ms"

# A row from a side-by-side timing; one whose file was not made (an
# optional measurement) is left out.
def timing_row(name, what, target, limit, optional=False):
    try:
        r = load(name)
    except FileNotFoundError:
        if optional:
            return
        raise
    row(what, ms(r["median_a"]), ms(r["median_b"]), r["ratio"], target, limit)

for lanes in (1, 2):
    timing_row(f"whole_{lanes}.json",
               f"whole run, `--test-threads={lanes}` vs `bench_baseline --lanes={lanes}`", "≤ 1.10", 1.10)
for lanes in (1, 2):
    timing_row(f"whole_threads_{lanes}.json",
               f"whole run, `--test-threads={lanes}` vs `bench_baseline --lanes={lanes} --thread-per-case`",
               "≤ 1.10", 1.10)

# Every repetition of every benchmark: medians are judged, minimums (the run
# least disturbed by the rest of the machine) are shown beside them.
reps = {}
for b in load("runner_overhead.json")["benchmarks"]:
    if b.get("run_type") == "iteration":
        reps.setdefault(b["run_name"], []).append(b)
def stats(name, cases, workers, key):
    values = [b[key] for b in reps[f"{name}/cases:{cases}/workers:{workers}/real_time"]]
    return statistics.median(values), min(values)
for fmt in ("pretty", "terse", "pretty_show_output"):
    for workers in (1, 2):
        per_case, per_case_min = (v * 1e6 for v in stats(f"run_table/{fmt}", 10000, workers, "per_case"))
        floor, floor_min = (v * 1e6 for v in stats("bare_threads", 10000, workers, "per_case"))
        rows.append((f"runner per case, {fmt}, {workers} worker(s), 10,000 cases "
                     f"(reference: an empty thread per case)",
                     f"{per_case:.1f} µs (min {per_case_min:.1f})",
                     f"{floor:.1f} µs (min {floor_min:.1f})",
                     f"{per_case / floor:.2f}", "≤ 40 µs",
                     "yes" if per_case <= 40 else "**no**"))
        large, large_min = stats(f"run_table/{fmt}", 10000, workers, "real_time")
        small, small_min = stats(f"run_table/{fmt}", 1000, workers, "real_time")
        row(f"runner, {fmt}, {workers} worker(s): 10,000 vs 1,000 cases",
            f"{large:.0f} ms (min {large_min:.0f})", f"{small:.1f} ms (min {small_min:.1f})",
            large / small, "≤ 11", 11)

for workers in (1, 2):
    timing_row(f"entry_{workers}.json",
               f"runner entry as a process, `--test-threads={workers}`: 10,000 vs 1,000 cases", "≤ 11", 11)

timing_row("startup.json", "start-up, `golden_live --list` vs `/bin/true`", "≤ 1.5", 1.5)
timing_row("startup_reference.json",
           "start-up, `golden_live --list` vs the reference build's (`BENCH_START_REFERENCE`)",
           "< 1", 1, optional=True)

flood_kib = 256 * 1024
for variant, label in (("pass", "case passes"), ("fail", "case fails, report shows the stream")):
    kib = peak_kib(f"memory_{variant}.txt")
    row(f"peak memory, 256 MiB on stderr, {label}", f"{kib / 1024:.0f} MiB", "256 MiB",
        kib / flood_kib, "< 4", 4)
plain = peak_kib("memory_plain.txt")

# What owning a tool's whole tree (Linux: the keeper) costs per tool run.
runs = {}
for b in load("tool_run.json")["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"].split("/")[1], []).append(b["real_time"])
keeper, bare = statistics.median(runs["keeper"]), statistics.median(runs["bare"])
rows.append(("one tool run (`/bin/true`) under a keeper vs bare", f"{keeper:.0f} µs", f"{bare:.0f} µs",
             f"{keeper / bare:.2f}", "whole runs ≤ 1.05", "see the rows below"))
for lanes in (1, 2):
    timing_row(f"keepers_{lanes}.json",
               f"the cases' bare work, {lanes} lane(s): tools under keepers vs bare spawns", "≤ 1.05", 1.05)
timing_row("keepers_pinned.json", "the same, 1 lane, pinned to one CPU (no moves between CPUs)",
           "≤ 1.05", 1.05, optional=True)

for lanes in (1, 2):
    timing_row(f"confined_{lanes}.json",
               f"whole run, `--test-threads={lanes}`: `GOLDEN_CONFINE=1` vs unset", "≤ 1.05", 1.05)

print(f"| measure ({build_type} build) | suite | reference | ratio | target | met |")
print("| --- | --- | --- | --- | --- | --- |")
for r in rows:
    print("| " + " | ".join(r) + " |")
print()
print(f"Peak memory of a plain serial run: {plain / 1024:.1f} MiB. Load average before "
      f"the measurements: {load_before}; after: {load_after} (on this machine's cores; "
      f"figures taken while other work runs are not comparable).")
EOF
