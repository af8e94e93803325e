#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// Processors available to this process (CPU affinity, not the host's count);
// std::nullopt when the platform cannot tell.
std::optional<std::size_t> available_parallelism();

// Names the calling thread for debuggers and tools (truncated where the OS limits it).
void set_current_thread_name(std::string_view name) noexcept;

} // namespace platform
