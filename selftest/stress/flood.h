#pragma once
// The flood the stress tool writes to standard error: numbered lines of 64
// bytes, so a test can tell a complete stream from a cut or reordered one.
#include <cstddef>
#include <string>

namespace stress {

inline constexpr std::size_t flood_line_size = 64;

// Lines first..first+count-1 of the flood, appended to `out`.
inline void append_flood_lines(std::string& out, std::size_t first, std::size_t count) {
    for (std::size_t k = first; k < first + count; ++k) {
        std::string number = std::to_string(k);
        out.append(10 - number.size(), '0');
        out += number;
        out.append(flood_line_size - 11, 'x');
        out += '\n';
    }
}

// The whole flood of `bytes` bytes (a multiple of the line size).
inline std::string flood_text(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    append_flood_lines(text, 0, bytes / flood_line_size);
    return text;
}

} // namespace stress
