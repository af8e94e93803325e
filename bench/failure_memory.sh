#!/usr/bin/env bash
# Peak memory and time of one failing case whose tool floods its standard
# output: golden_list_empty against a tool that prints N MiB of agent lines
# where the golden output is "[]", so the case fails with the byte-list
# equality report, with and without GOLDEN_EXPLAIN.
#
#   bash bench/failure_memory.sh [GOLDEN_LIVE] [SIZES_MIB...]
#
# GOLDEN_LIVE defaults to build-bench/golden_live (a Release build made by
# bench/run.sh); sizes default to 1 16 64. A run is given BENCH_FAIL_LIMIT
# seconds (default 120) and then stopped; its row then says so. Prints a
# markdown table; the report itself goes to /dev/null, its size is shown.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
suite=${1:-$here/../build-bench/golden_live}
shift || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1 16 64)
limit=${BENCH_FAIL_LIMIT:-120}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tool=$work/flood-quorl
cat >"$tool" <<'TOOL'
#!/bin/sh
# Prints FLOOD_MIB MiB of lines on standard output and exits 0.
yes 'agent-0123456789abcdef  idle  since 2026-01-01T00:00:00Z' | head -c $((FLOOD_MIB * 1048576))
TOOL
chmod +x "$tool"

echo "| stdout | GOLDEN_EXPLAIN | peak memory | ratio to output | wall time | report |"
echo "| --- | --- | --- | --- | --- | --- |"
for mib in "${sizes[@]}"; do
  for explain in "" 1; do
    rc=0
    env QUORL_BINARY="$tool" FLOOD_MIB="$mib" GOLDEN_EXPLAIN="$explain" \
      timeout -s KILL "$limit" /usr/bin/time -v "$suite" golden_list_empty --exact --test-threads=1 \
      >"$work/report" 2>"$work/time" || rc=$?
    kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
    report=$(stat -c %s "$work/report")
    if [ -z "$kib" ]; then
      echo "| $mib MiB | ${explain:-off} | (stopped after $limit s) | | > $limit s | |"
      continue
    fi
    ratio=$(awk -v k="$kib" -v m="$mib" 'BEGIN { printf "%.1f", k / 1024 / m }')
    echo "| $mib MiB | ${explain:-off} | $((kib / 1024)) MiB | $ratio | $wall | $((report / 1048576)) MiB |"
  done
done
