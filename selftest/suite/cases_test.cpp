// The static case table: its fourteen entries, their order and attributes,
// and that each span really is the position of the case's name in the case
// source file, so the reported positions cannot drift from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "runner/case.h"
#include "suite/cases.h"

namespace {

struct Expected {
    std::string_view name;
    unsigned line, end_col;
};

// In table order: ascending byte order of the names.
constexpr Expected expected_table[] = {
    {"fork_invalid_src_id_rejected", 294, 32},
    {"fork_no_context_exits_1", 273, 27},
    {"golden_clear_psyche_none", 190, 28},
    {"golden_context_save", 210, 23},
    {"golden_list_empty", 75, 21},
    {"golden_list_psyches_empty", 97, 29},
    {"golden_psyche_download_exists", 241, 33},
    {"golden_psyche_download_none", 168, 31},
    {"golden_pulse_wait_too_short", 146, 31},
    {"golden_unknown_cmd", 118, 22},
    {"pick_spec_one_offline_agent_emits_auto", 345, 42},
    {"pick_spec_resolve_invalid_id_returns_error", 405, 46},
    {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency", 368, 63},
    {"pick_spec_zero_agents_emits_prompt_new", 319, 42},
};

std::vector<std::string> case_source_lines() {
    std::ifstream file(std::string(GOLDEN_TEST_PROJECT_ROOT) + "/tests/golden_live.cpp",
                       std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

TEST(CaseTable, HoldsTheFourteenCasesAtTheirPositions) {
    const runner::CaseTable table = suite::case_table();
    ASSERT_EQ(table.size(), std::size(expected_table));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const runner::CaseDescriptor& d = *table[i];
        const Expected& e = expected_table[i];
        EXPECT_EQ(d.name, e.name) << i;
        EXPECT_EQ(d.start_line, e.line) << e.name;
        EXPECT_EQ(d.start_col, 4u) << e.name;
        EXPECT_EQ(d.end_line, e.line) << e.name;
        EXPECT_EQ(d.end_col, e.end_col) << e.name;
        EXPECT_EQ(d.end_col - d.start_col, d.name.size()) << e.name;
    }
}

TEST(CaseTable, IsInAscendingByteOrderOfUniqueNames) {
    const runner::CaseTable table = suite::case_table();
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1]->name, table[i]->name) << i;
}

TEST(CaseTable, EveryCaseIsARunnableIntegrationCase) {
#ifdef _WIN32
    const std::string_view file = "tests\\golden_live.cpp";
#else
    const std::string_view file = "tests/golden_live.cpp";
#endif
    for (const runner::CaseDescriptor* d : suite::case_table()) {
        EXPECT_EQ(d->source_file, file) << d->name;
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
