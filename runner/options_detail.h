#pragma once
// The pieces behind options.h, exposed for the self-tests: the number parser,
// the help layout, and the parser with its environment passed in, so that
// tests can see exactly which variables are read and when.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/options.h"

namespace runner::detail {

// Looks up an environment variable: nullopt when absent or not valid Unicode.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// An unsigned decimal number with an optional leading "+". On failure the
// reason: "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
struct NumberError { std::string reason; };
std::variant<std::uint64_t, NumberError> parse_unsigned(std::string_view text,
                                                        std::uint64_t max = UINT64_MAX);

// Re-fills a stored description into rows of at most `width` characters:
// trimmed, split at its line breaks, each line's words joined by single
// spaces; lines without words give no row.
std::vector<std::string> fill_description(std::string_view description, std::size_t width = 54);

ParseOutcome parse_options(const std::vector<std::string>& args, const EnvLookup& env);

std::variant<std::size_t, Fatal> worker_count(const RunOptions& options, const EnvLookup& env,
                                              std::optional<std::size_t> available);

bool use_color(const RunOptions& options, bool stdout_is_terminal);

} // namespace runner::detail
