// A process that is not dumpable can be attached to (ptrace), read through
// /proc/PID/mem or process_vm_readv, and its /proc files opened beyond stat
// and status, only by a process with CAP_SYS_PTRACE; exec makes the new
// program dumpable again, so the tools a keeper starts stay readable to it.
// LeakSanitizer makes the process dumpable for the moment it stops the
// world at exit, and so still works.
#include "platform/process.h"

#include <sys/prctl.h>

namespace platform {

void refuse_debuggers() noexcept { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

} // namespace platform
