#!/usr/bin/env bash
# The contributor's recipe of the README ("Adding a case"), followed in a
# scratch copy of the source tree: a case of this test's own that runs
# `quorl live list` on a home with one live agent is written after the last
# case with its table entry, its two golden files are recorded with
# scripts/record-golden.sh (which must list those two and nothing else),
# `case_check` passes, and then every self-test that reads the cases passes
# unedited: the GoogleTest programs built from a source that includes the
# case headers (selftest/common/), and the script tests that read the case
# source or the golden files. Minutes: a build of its own.
# Usage: new_case_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The self-tests run as an ordinary user reach the copy's programs.
chmod 755 "$work"
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }
# shellcheck source-path=SCRIPTDIR source=skips.sh
source "$(dirname "$0")/skips.sh"
this=$(basename "$0" .sh)

# The tree as it is, edits included, without build trees or Git's files.
tree=$work/src
mkdir "$tree"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z -co --exclude-standard | tar -c --null -T - --ignore-failed-read -f -) |
    tar -x -C "$tree"
else
  tar -C "$source_dir" --exclude='./build*' --exclude=./.git -c -f - . | tar -x -C "$tree"
fi
cases=$tree/tests/golden_live.cpp
golden=$tree/tests/golden/live

# 1. The case after the last one, above the table; 2. its entry in byte order.
name=golden_list_one_live
python3 - "$cases" "$name" <<'EOF'
import sys
path, name = sys.argv[1], sys.argv[2]
text = open(path).read()
case = f'''// A home with one live agent: the golden listing names it.
TC({name}) {{
    const SandboxHome home = sandbox_home();
    make_directories(home.path() / ".vesk" / "live");
    write_bytes(home.path() / ".vesk" / "live" / "agent1.json", "{{}}");
    auto command = live_command(home.path());
    command.args.push_back("list");
    auto output = run_tool(std::move(command), "failed to run live.sh list");
    expect_exit(exit_code(output.status), golden_exit_code("list_one_live"), "exit code mismatch for list_one_live");
    const std::string golden = golden_stdout("list_one_live");
    if (output.out != golden) fail_equality(debug_bytes(output.out), debug_bytes(golden));
}}

'''
table = text.index("constexpr const runner::CaseDescriptor* const table[] = {")
above = text.rindex("\n}\n", 0, table) + 3  # the end of the last case
text = text[:above] + "\n" + case + text[above:].lstrip("\n")
lines = text.split("\n")
start = next(i for i, line in enumerate(lines) if line.startswith("constexpr const runner::CaseDescriptor* const table[]"))
end = next(i for i in range(start, len(lines)) if lines[i] == "};")
entries = lines[start + 1:end] + [f"    &{name}_case,"]
lines[start + 1:end] = sorted(entries, key=lambda line: line.encode())
open(path, "w").write("\n".join(lines))
EOF

cd "$tree"
# Builds of its own beside the other tests: a few jobs, not every core.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
log=$work/build.log
cmake --preset native >"$log" 2>&1 || { cat "$log"; exit 1; }
build=$tree/build-test

# 3. The golden files, recorded from the stand-in.
status=0
recorded=$(bash scripts/record-golden.sh --build-dir "$build" 2>&1) || status=$?
changes=$(sed -n '/^record-golden: golden files changed/,$p' <<<"$recorded" | tail -n +2)
[ "$status" = 0 ] && [ "$changes" = "  list_one_live.exitcode: (none) -> 0
  list_one_live.stdout: (none) -> 1 line" ] ||
  failed "record-golden.sh (status $status) did not record the new case's two files alone:"$'\n'"$recorded"
[ "$(cat "$golden/list_one_live.stdout" 2>/dev/null)" = '["agent1"]' ] ||
  failed "the recorded listing is not the one agent: $(cat "$golden/list_one_live.stdout" 2>/dev/null)"

# 4. case_check, then every self-test that reads the cases.
cmake --build "$build" --target case_check >"$work/case_check.log" 2>&1 || {
  cat "$work/case_check.log"
  failed "case_check"
}
mapfile -t tests < <(ctest --test-dir "$build" -N --show-only=json-v1 |
  python3 "$tree/selftest/scripts/case_reading_tests.py" "$tree" "$build" "$this")
if ((${#tests[@]} == 0)); then
  failed "no self-test reads the cases"
else
  echo "the self-tests that read the cases: ${tests[*]}"
  targets=()
  for test in "${tests[@]}"; do
    ninja -C "$build" -t query "$test" >/dev/null 2>&1 && targets+=("$test")
  done
  if cmake --build "$build" --target "${targets[@]}" >"$log" 2>&1; then
    # As a part of the test command runs them: a skip in there is one here.
    regex="^($(IFS='|'; echo "${tests[*]}"))\$"
    # shellcheck source=/dev/null # the copy's: it sets part_failures and part_skips
    source "$tree/scripts/test-part.sh"
    part_ctest "$build" -j4 -R "$regex" >"$work/ctest.log" 2>&1
    # shellcheck disable=SC2154
    if ((${#part_failures[@]})); then
      cat "$work/ctest.log"
      failed "with the new case: ${part_failures[*]}"
    fi
    # shellcheck disable=SC2154
    for line in "${part_skips[@]}"; do skip "with the new case: ${line#skipped: }"; done
  else
    cat "$log"
    failed "the build of the self-tests"
  fi
fi

end_checks "$failures" "new case"
