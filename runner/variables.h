#pragma once
// Our environment variables (GOLDEN_*) known by name: one a letter off is
// read by nothing, and would leave its run without the limit it asked for
// and without a word.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

inline constexpr std::string_view variable_prefix = "GOLDEN_";

// The variables the runner itself reads.
std::span<const std::string_view> runner_variables();

// Levenshtein distance between the two byte strings.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known name closest to `name` by edit distance, the first of the list
// among equals; empty when the list is.
std::string_view closest_name(std::string_view name, std::span<const std::string_view> known);

// One line per name that is not known, in the order given: "warning: NAME is
// not a variable of golden_live; did you mean KNOWN?".
std::string unknown_variable_warnings(std::span<const std::string> names, std::span<const std::string_view> known);

// Writes those lines to standard error for the GOLDEN_* variables set now
// that are neither the runner's nor in `program_variables`, by name.
void warn_unknown_variables(std::span<const std::string_view> program_variables);

} // namespace runner
