/*
 * Gives no name for any signal number on this platform.
 */
#include "platform/status.h"

namespace platform {

std::optional<std::string> signal_name(int) { return std::nullopt; }

} // namespace platform
