#!/usr/bin/env bash
# Builds everything and runs every test, in four parts, each also runnable on
# its own:
#   native                          scripts/test-native.sh
#   sanitizers (address,undefined)  scripts/test-sanitizers.sh address
#   sanitizers (thread)             scripts/test-sanitizers.sh thread
#   windows                         scripts/test-windows.sh
# Every part runs even when an earlier one failed; the output of each failing
# test is printed as it fails. The last lines are one summary line per part
# with its time, then, when a part failed, which part and which tests; the
# status is 1 when any part failed.
set -uo pipefail
cd "$(dirname "$0")/.."

names=("native" "sanitizers (address,undefined)" "sanitizers (thread)" "windows")
commands=("scripts/test-native.sh" "scripts/test-sanitizers.sh address"
  "scripts/test-sanitizers.sh thread" "scripts/test-windows.sh")
failures_dir=$(mktemp -d)
trap 'rm -rf "$failures_dir"' EXIT

summary=()
failed=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  printf '\n==== %s: %s\n\n' "$name" "${commands[$i]}"
  export PART_FAILURES=$failures_dir/$i
  start=$SECONDS
  # shellcheck disable=SC2086 # the command holds its argument
  bash ${commands[$i]}
  status=$?
  took=$((SECONDS - start))
  time=$(printf '%dm%02ds' $((took / 60)) $((took % 60)))
  if ((status == 0)); then
    summary+=("$(printf '%-32s passed  %8s' "$name" "$time")")
  else
    summary+=("$(printf '%-32s FAILED  %8s' "$name" "$time")")
    what="status $status"
    [[ -s $PART_FAILURES ]] && what=$(paste -sd';' "$PART_FAILURES" | sed 's/;/; /g')
    failed+=("FAILED part $name: $what")
  fi
done

printf '\n==== summary (%dm%02ds in all)\n' $((SECONDS / 60)) $((SECONDS % 60))
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  printf '%s\n' "${failed[@]}"
  exit 1
fi
