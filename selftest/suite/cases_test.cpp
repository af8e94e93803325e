// The static case table: its entries against the case heads of the case
// source file, their attributes, and that each span really is the position of
// the case's name there, so the reported positions cannot drift from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "runner/case.h"
#include "selftest/common/expected_cases.h"
#include "suite/cases.h"

namespace {

std::vector<std::string> case_source_lines() {
    std::ifstream file(std::string(GOLDEN_TEST_PROJECT_ROOT) + "/tests/golden_live.cpp",
                       std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// What counts as a case head, and the order the heads are given in.
TEST(CaseHeads, AreTheLinesOpeningACaseSortedByName) {
    const std::string text = "// TC(commented) {\n"
                             "TC(zeta) {\n"
                             "    TC(indented) {\n"
                             "TC(alpha) {\r\n"
                             "TC() {\n"
                             "TC(no_brace)\n"
                             "TC(beta) {";
    const std::vector<selftest::ExpectedCase> heads = selftest::case_heads(text);
    ASSERT_EQ(heads.size(), 3u);
    const std::pair<std::string, unsigned> want[] = {{"alpha", 4}, {"beta", 7}, {"zeta", 2}};
    for (std::size_t i = 0; i < heads.size(); ++i) {
        EXPECT_EQ(heads[i].name, want[i].first);
        EXPECT_EQ(heads[i].line, want[i].second) << heads[i].name;
    }
}

TEST(CaseTable, HoldsTheCasesOfTheSourceAtTheirPositions) {
    const runner::CaseTable table = suite::case_table();
    ASSERT_FALSE(selftest::expected_cases.empty()) << "no line `TC(name) {` read from " GOLDEN_CASE_SOURCE;
    ASSERT_EQ(table.size(), selftest::case_count)
        << "the case table and the `TC(name) {` lines of " GOLDEN_CASE_SOURCE " differ";
    for (std::size_t i = 0; i < table.size(); ++i) {
        const runner::CaseDescriptor& d = *table[i];
        const selftest::ExpectedCase& e = selftest::expected_cases[i];
        EXPECT_EQ(d.name, e.name) << "table entry " << i << " and the heads of " GOLDEN_CASE_SOURCE;
        EXPECT_EQ(d.start_line, e.line) << e.name;
        EXPECT_EQ(d.start_col, 4u) << e.name;
        EXPECT_EQ(d.end_line, e.line) << e.name;
        EXPECT_EQ(d.end_col, 4 + e.name.size()) << e.name;
    }
}

TEST(CaseTable, EveryCaseIsARunnableIntegrationCase) {
    for (const runner::CaseDescriptor* d : suite::case_table()) {
        EXPECT_EQ(d->source_file, selftest::case_source_file) << d->name;
        EXPECT_FALSE(d->ignored) << d->name;
        EXPECT_FALSE(d->has_ignore_reason) << d->name;
        EXPECT_TRUE(d->ignore_reason.empty()) << d->name;
        EXPECT_EQ(d->expected_failure, runner::ExpectedFailure::none) << d->name;
        EXPECT_FALSE(d->compile_fail) << d->name;
        EXPECT_FALSE(d->no_run) << d->name;
        EXPECT_EQ(d->kind, runner::CaseKind::integration) << d->name;
        EXPECT_NE(d->adapter, nullptr) << d->name;
    }
}

// Each descriptor's span must cover the case function's name on its head
// line in the source, "TC(name) {", and no other line may open a case.
TEST(CaseTable, SpansAreTheNamesInTheCaseSourceFile) {
    const std::vector<std::string> lines = case_source_lines();
    ASSERT_FALSE(lines.empty());
    std::size_t heads = 0;
    for (const std::string& line : lines) heads += line.rfind("TC(", 0) == 0;
    EXPECT_EQ(heads, suite::case_table().size());
    for (const runner::CaseDescriptor* d : suite::case_table()) {
        ASSERT_LE(d->start_line, lines.size()) << d->name;
        const std::string& line = lines[d->start_line - 1];
        const std::size_t begin = d->start_col - 1, end = d->end_col - 1;
        EXPECT_EQ(line.substr(0, begin), "TC(") << d->name;
        EXPECT_EQ(line.substr(begin, end - begin), d->name) << line;
        EXPECT_EQ(line.substr(end), ") {") << line;
    }
}

} // namespace
