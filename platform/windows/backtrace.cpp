#include "platform/backtrace.h"

#include "platform/windows/wide.h"

#include <cstdio>

namespace platform {

// Return addresses only: symbol names would need the debug help library and
// the program's debug information.
std::string capture_backtrace() {
    void* frames[62];
    const USHORT count = CaptureStackBackTrace(1, 62, frames, nullptr);
    std::string text;
    for (USHORT i = 0; i < count; ++i) {
        char line[48];
        std::snprintf(line, sizeof line, "%4u: 0x%016llx\n", static_cast<unsigned>(i),
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
        text += line;
    }
    return text;
}

} // namespace platform
