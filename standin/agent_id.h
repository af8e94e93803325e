#pragma once
// Agent identifiers name files in the state store, so only a plain, short
// file-name-safe form is accepted: 1 to 64 of [A-Za-z0-9_-], not starting
// with '-' (it would read as an option).
#include <optional>
#include <string>
#include <string_view>

namespace quorl {

constexpr std::size_t max_agent_id_length = 64;

// Why the text is not a valid agent id, as a short clause ("starts with '-'"),
// or std::nullopt when it is one.
std::optional<std::string> agent_id_problem(std::string_view id);

inline bool is_valid_agent_id(std::string_view id) { return !agent_id_problem(id); }

} // namespace quorl
