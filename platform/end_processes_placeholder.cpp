// Placeholder until process trees are owned by run_process.
#include "platform/process.h"

namespace platform {

void end_running_processes() noexcept {}

} // namespace platform
