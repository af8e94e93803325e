#pragma once
// The case table of the sample suite (selftest/runner/sample_suite.cpp), on
// which the runner's own tests run: fourteen names with shared prefixes and
// words ("golden_list", "download", "fork") to filter on, one name long
// enough to stretch a report, and a made-up source file with made-up lines.
// It is the runner's test fixture, not the suite's table: the names look like
// the suite's cases because the runner's tests were written with them, but
// nothing here follows the suite, and adding or moving a case of the suite
// leaves it alone. The runner's tests spell out counts of this table in their
// expected reports (fourteen cases), so change it only together with them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace selftest {

struct SampleCase {
    std::string_view name;
    unsigned line;
};

#ifdef _WIN32
inline constexpr std::string_view sample_source_file = "sample\\sample_cases.cpp";
#else
inline constexpr std::string_view sample_source_file = "sample/sample_cases.cpp";
#endif

// In ascending byte order, as the runner expects a table.
inline constexpr SampleCase sample_cases[] = {
    {"fork_invalid_src_id_rejected", 11},
    {"fork_no_context_exits_1", 22},
    {"golden_clear_psyche_none", 33},
    {"golden_context_save", 44},
    {"golden_list_empty", 55},
    {"golden_list_psyches_empty", 66},
    {"golden_psyche_download_exists", 77},
    {"golden_psyche_download_none", 88},
    {"golden_pulse_wait_too_short", 99},
    {"golden_unknown_cmd", 110},
    {"pick_spec_one_offline_agent_emits_auto", 121},
    {"pick_spec_resolve_invalid_id_returns_error", 132},
    {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency", 143},
    {"pick_spec_zero_agents_emits_prompt_new", 154},
};

inline constexpr std::size_t sample_count = std::size(sample_cases);

inline std::vector<std::string> sample_names() {
    std::vector<std::string> names;
    for (const SampleCase& c : sample_cases) names.emplace_back(c.name);
    return names;
}

} // namespace selftest
