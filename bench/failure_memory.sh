#!/usr/bin/env bash
# Peak memory and time of one failing case whose tool floods its standard
# output: golden_list_empty against a tool that prints N MiB of agent lines
# where the golden output is "[]", so the case fails with the byte-list
# equality report. One row per report format: the pretty console (with and
# without GOLDEN_EXPLAIN), the console with GOLDEN_JUNIT_PATH, --format json
# and --format junit.
#
#   bash bench/failure_memory.sh [GOLDEN_LIVE] [SIZES_MIB...]
#
# GOLDEN_LIVE defaults to build-bench/golden_live (a Release build made by
# bench/run.sh); sizes default to 1 16 64. A run is given BENCH_FAIL_LIMIT
# seconds (default 600) and then stopped; its row then says so. Prints a
# markdown table; the reports themselves go to files in a scratch folder
# (under BENCH_WORK_DIR, default the system's), their sizes are shown, and
# "verdict" says whether the report ends with the run's verdict.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
suite=${1:-$here/../build-bench/golden_live}
shift || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1 16 64)
limit=${BENCH_FAIL_LIMIT:-600}

work=$(mktemp -d "${BENCH_WORK_DIR:-${TMPDIR:-/tmp}}/failure-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
tool=$work/flood-quorl
cat >"$tool" <<'TOOL'
#!/bin/sh
# Prints FLOOD_MIB MiB of lines on standard output and exits 0.
yes 'agent-0123456789abcdef  idle  since 2026-01-01T00:00:00Z' | head -c $((FLOOD_MIB * 1048576))
TOOL
chmod +x "$tool"

# Whether the report ends as a whole report of its format does.
verdict() {
  local format=$1 file=$2
  case $format in
    json) tail -c 300 "$file" | grep -q '"type": "suite", "event": "failed"' ;;
    junit) [ "$(tail -c 14 "$file")" = "</testsuites>" ] ;;
    *) tail -c 300 "$file" | grep -q 'test result: FAILED' ;;
  esac
}

echo "| stdout | format | peak memory | ratio to output | wall time | report | verdict |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
for mib in "${sizes[@]}"; do
  for format in pretty explain junit-file json junit; do
    args=(golden_list_empty --exact --test-threads=1)
    vars=(QUORL_BINARY="$tool" FLOOD_MIB="$mib" TMPDIR="$work")
    label=$format
    case $format in
      pretty) label="pretty" ;;
      explain) label="pretty, GOLDEN_EXPLAIN"; vars+=(GOLDEN_EXPLAIN=1) ;;
      junit-file) label="pretty, GOLDEN_JUNIT_PATH"; vars+=(GOLDEN_JUNIT_PATH="$work/junit.xml") ;;
      json|junit) label="--format $format"; args+=(-Z unstable-options --format "$format"); vars+=(GOLDEN_ALLOW_UNSTABLE=1) ;;
    esac
    rc=0
    env "${vars[@]}" timeout -s KILL "$limit" /usr/bin/time -v "$suite" "${args[@]}" \
      >"$work/report" 2>"$work/time" || rc=$?
    kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
    report=$(stat -c %s "$work/report")
    [ "$format" = junit-file ] && [ -f "$work/junit.xml" ] && report="$report + $(stat -c %s "$work/junit.xml")"
    if [ -z "$kib" ]; then
      echo "| $mib MiB | $label | (stopped after $limit s) | | > $limit s | | no |"
      rm -f "$work/junit.xml"
      continue
    fi
    ends=no
    if [ "$format" = junit-file ]; then
      verdict pretty "$work/report" && verdict junit "$work/junit.xml" && ends=yes
    else
      verdict "$format" "$work/report" && ends=yes
    fi
    ratio=$(awk -v k="$kib" -v m="$mib" 'BEGIN { printf "%.1f", k / 1024 / m }')
    mib_of() { awk -v b="$(( $1 ))" 'BEGIN { printf "%d MiB", b / 1048576 }'; }
    echo "| $mib MiB | $label | $((kib / 1024)) MiB | $ratio | $wall | $(mib_of "$report") | $ends |"
    rm -f "$work/junit.xml" "$work/report"
  done
done
