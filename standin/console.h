#pragma once
// Standard output and error as byte streams: what the tool prints is exactly
// what reaches its reader, also on Windows (no CR added before LF).
#include <string_view>

namespace quorl {

void binary_stdio();
void out(std::string_view bytes);
void err(std::string_view bytes);
// Flushes both streams; false when output could not be written.
bool finish_output();

} // namespace quorl
