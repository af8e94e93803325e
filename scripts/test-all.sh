#!/usr/bin/env bash
# Builds everything and runs every test, in four parts, each also runnable on
# its own:
#   native                          scripts/test-native.sh
#   sanitizers (address,undefined)  scripts/test-sanitizers.sh address
#   sanitizers (thread)             scripts/test-sanitizers.sh thread
#   windows                         scripts/test-windows.sh
# Every part runs even when an earlier one failed; the output of each failing
# test is printed as it fails. While a part's tests run (they mostly wait: on
# deadlines, on the sandboxed tools, on Wine), the next part is built in the
# background at a lower priority; its build output is printed when its turn
# comes, and its time counts from then. The last lines are one summary line per part
# with its time, then each test that skipped work, with its reasons, then,
# when a part failed, which part and which tests; the status is 1 when any
# part failed.
set -uo pipefail
cd "$(dirname "$0")/.."

names=("native" "sanitizers (address,undefined)" "sanitizers (thread)" "windows")
commands=("scripts/test-native.sh" "scripts/test-sanitizers.sh address"
  "scripts/test-sanitizers.sh thread" "scripts/test-windows.sh")
failures_dir=$(mktemp -d)
prebuild_pid=""
# The background build runs in a session of its own: ended with the whole
# command, however it ends.
cleanup() {
  [[ -z $prebuild_pid ]] || kill -- -"$prebuild_pid" 2>/dev/null
  rm -rf "$failures_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

summary=()
skipped=()
failed=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  printf '\n==== %s: %s\n\n' "$name" "${commands[$i]}"
  start=$SECONDS
  if [[ -n $prebuild_pid ]]; then
    wait "$prebuild_pid"
    prebuild_pid=""
    cat "$failures_dir/build.$i"
  else
    # shellcheck disable=SC2086 # the command holds its argument
    PART_FAILURES="" PART_SKIPS="" PART_BUILD_ONLY=1 bash ${commands[$i]}
  fi
  next=$((i + 1))
  if ((next < ${#names[@]})); then
    # shellcheck disable=SC2086
    PART_FAILURES="" PART_SKIPS="" PART_BUILD_ONLY=1 setsid nice -n 10 bash ${commands[$next]} \
      >"$failures_dir/build.$next" 2>&1 </dev/null &
    prebuild_pid=$!
  fi
  # A part whose build failed builds again here and reports it.
  export PART_FAILURES=$failures_dir/$i PART_SKIPS=$failures_dir/skips.$i
  # shellcheck disable=SC2086
  bash ${commands[$i]}
  status=$?
  took=$((SECONDS - start))
  time=$(printf '%dm%02ds' $((took / 60)) $((took % 60)))
  if [[ -s $PART_SKIPS ]]; then
    while IFS= read -r line; do skipped+=("${line/#skipped: /SKIPPED in $name: }"); done <"$PART_SKIPS"
  fi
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
((${#skipped[@]} == 0)) || printf '%s\n' "${skipped[@]}"
if ((${#failed[@]})); then
  printf '%s\n' "${failed[@]}"
  exit 1
fi
