#pragma once
// A positive decimal number of seconds ("30", "2.5"), as our time-limit
// variables take it: digits, optionally a point and more digits, nothing
// else; counted in whole nanoseconds, digits past the ninth after the point
// rounding up so that a tiny positive value stays positive.
#include <chrono>
#include <string_view>
#include <variant>

namespace runner {

enum class SecondsError {
    malformed, // not such a number, or zero
    too_large, // well formed, but more than 9223372036.854775807 seconds
};

std::variant<std::chrono::nanoseconds, SecondsError> parse_seconds(std::string_view text);

} // namespace runner
