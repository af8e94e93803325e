#pragma once
// The cases the suite must hold, as its self-tests expect to see them listed
// and run: the one hand-written record of them. Every count the self-tests
// expect of a whole run of the suite ("running N tests", "N filtered out",
// JSON and JUnit totals, how many tool runs a stress test waits for) comes
// from here, so adding a case to the suite means adding one line below.
//
// In table order (ascending byte order of the names). The line is that of
// the case's head `TC(name) {` in tests/golden_live.cpp; the name starts at
// column 4 on it.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace selftest {

struct ExpectedCase {
    std::string_view name;
    unsigned line;
};

inline constexpr ExpectedCase expected_cases[] = {
    {"fork_invalid_src_id_rejected", 294},
    {"fork_no_context_exits_1", 273},
    {"golden_clear_psyche_none", 190},
    {"golden_context_save", 210},
    {"golden_list_empty", 75},
    {"golden_list_psyches_empty", 97},
    {"golden_psyche_download_exists", 241},
    {"golden_psyche_download_none", 168},
    {"golden_pulse_wait_too_short", 146},
    {"golden_unknown_cmd", 118},
    {"pick_spec_one_offline_agent_emits_auto", 345},
    {"pick_spec_resolve_invalid_id_returns_error", 405},
    {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency", 368},
    {"pick_spec_zero_agents_emits_prompt_new", 319},
};

// The case source file as the suite's descriptors name it.
#ifdef _WIN32
inline constexpr std::string_view case_source_file = "tests\\golden_live.cpp";
#else
inline constexpr std::string_view case_source_file = "tests/golden_live.cpp";
#endif

// How many cases a run without filters runs.
inline constexpr std::size_t case_count = std::size(expected_cases);

// The names alone, in the same order.
inline constexpr std::array<std::string_view, case_count> case_names = [] {
    std::array<std::string_view, case_count> names{};
    for (std::size_t i = 0; i < case_count; ++i) names[i] = expected_cases[i].name;
    return names;
}();

inline std::vector<std::string> case_name_strings() {
    return {case_names.begin(), case_names.end()};
}

// The record keeps the suite's order, so that lists built from it compare
// whole with the suite's listing and reports.
static_assert(
    [] {
        for (std::size_t i = 1; i < case_count; ++i)
            if (!(expected_cases[i - 1].name < expected_cases[i].name)) return false;
        return true;
    }(),
    "selftest::expected_cases: keep the entries in ascending byte order of their names, each "
    "name once, as the suite's case table has them");

} // namespace selftest
