#pragma once
// The suite's fourteen case names in table order (ascending byte order), as
// the self-tests expect to see them listed and run.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace selftest {

inline constexpr std::array<std::string_view, 14> case_names = {
    "fork_invalid_src_id_rejected",
    "fork_no_context_exits_1",
    "golden_clear_psyche_none",
    "golden_context_save",
    "golden_list_empty",
    "golden_list_psyches_empty",
    "golden_psyche_download_exists",
    "golden_psyche_download_none",
    "golden_pulse_wait_too_short",
    "golden_unknown_cmd",
    "pick_spec_one_offline_agent_emits_auto",
    "pick_spec_resolve_invalid_id_returns_error",
    "pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
    "pick_spec_zero_agents_emits_prompt_new",
};

inline std::vector<std::string> case_name_strings() {
    return {case_names.begin(), case_names.end()};
}

} // namespace selftest
