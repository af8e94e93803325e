#pragma once
#include <string>
#include <string_view>

namespace runner {

// Decodes bytes as UTF-8, replacing each ill-formed sequence by U+FFFD the
// way the Unicode Standard recommends (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

} // namespace runner
