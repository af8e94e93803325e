#pragma once
// Diagnostic forms of values, as failure reports show them.
#include <cstdint>
#include <string>
#include <string_view>

namespace suite {

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_text(std::string_view text);
// Bytes as "[1, 2, 3]", with a view of the bytes themselves, so that a
// failure comparing two of them can show a diff. The view is the caller's:
// use the result within the expression that made it.
struct DebugBytes {
    std::string text;
    std::string_view bytes;
    operator std::string_view() const noexcept { return text; }
};
DebugBytes debug_bytes(std::string_view bytes);
inline std::string debug_int(std::int64_t value) { return std::to_string(value); }

} // namespace suite
