#pragma once
#include <string>

namespace platform {

// The calling thread's stack as text, one frame a line; empty when the
// platform cannot produce one.
std::string capture_backtrace();

} // namespace platform
