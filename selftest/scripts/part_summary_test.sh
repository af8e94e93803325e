#!/usr/bin/env bash
# A part's summary (scripts/test-part.sh) on a small tree of its own whose
# tests are registered as ours are (golden_add_test) and whose GoogleTest
# program has our main: a program that skipped a case and passed the rest,
# and a script that skipped a check, are listed as skipped with their
# reasons, in the part's output and in PART_SKIPS; a program that skipped a
# case and failed another, and a script that skipped and failed, are failures
# and never listed as skipped; a passing test is neither.
# Usage: part_summary_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }
# shellcheck source-path=SCRIPTDIR source=skips.sh
source "$(dirname "$0")/skips.sh"

tree=$work/tree
mkdir "$tree"
cat >"$tree/cases.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <cstdlib>
TEST(Area, Skips) { GTEST_SKIP() << "needs an ordinary user"; }
TEST(Area, Passes) { SUCCEED(); }
TEST(Area, FailsWhenAsked) { EXPECT_EQ(std::getenv("FAIL_ONE"), nullptr); }
EOF
cat >"$tree/skip.sh" <<EOF
source "$source_dir/selftest/scripts/skips.sh"
skip "the check that needs root"
end_checks "\${1:-0}" "a script"
EOF
cat >"$tree/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(part_summary LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
include("$source_dir/cmake/golden_tests.cmake")
find_package(GTest REQUIRED)
enable_testing()
add_executable(cases cases.cpp "$source_dir/selftest/common/test_main.cpp")
target_link_libraries(cases PRIVATE GTest::gtest)
golden_add_test(NAME gtest_skips COMMAND cases)
golden_add_test(NAME gtest_skips_and_fails COMMAND \${CMAKE_COMMAND} -E env FAIL_ONE=1 \$<TARGET_FILE:cases>)
golden_add_test(NAME script_skips COMMAND bash "$tree/skip.sh")
golden_add_test(NAME script_skips_and_fails COMMAND bash "$tree/skip.sh" 1)
golden_add_test(NAME passes COMMAND \$<TARGET_FILE:cases> --gtest_filter=Area.Passes)
EOF
cmake -S "$tree" -B "$tree/build" -G Ninja >"$work/build.log" 2>&1 && cmake --build "$tree/build" >>"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }

status=0
out=$(PART_SKIPS=$work/skips PART_FAILURES=$work/failures bash -c \
  'source "$1/scripts/test-part.sh" && part_ctest "$2" && part_end' _ "$source_dir" "$tree/build" 2>&1) || status=$?
[ "$status" = 1 ] || failed "the part ends with status $status, not 1"
want_skips="skipped: gtest_skips: Area.Skips: needs an ordinary user
skipped: script_skips: the check that needs root"
# The part's last lines: the skips, then the failures.
[ "$(tail -n 3 <<<"$out")" = "$want_skips"$'\n'"FAILED: ctest in build: gtest_skips_and_fails script_skips_and_fails" ] ||
  failed "the part's output does not end with the skips, and those alone, then the failures:"$'\n'"$out"
[ "$(cat "$work/skips" 2>/dev/null)" = "$want_skips" ] || failed "PART_SKIPS holds:"$'\n'"$(cat "$work/skips" 2>/dev/null)"
[ "$(cat "$work/failures" 2>/dev/null)" = "ctest in build: gtest_skips_and_fails script_skips_and_fails" ] ||
  failed "PART_FAILURES holds:"$'\n'"$(cat "$work/failures" 2>/dev/null)"
grep -qE '^[[:space:]]*[0-9]+ - gtest_skips \(Skipped\)$' <<<"$out" || failed "ctest does not show gtest_skips as skipped:"$'\n'"$out"

end_checks "$failures" "part summary"
