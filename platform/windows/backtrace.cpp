#include "platform/backtrace.h"

#include "platform/windows/wide.h"

namespace platform {

// Module and offset only: a mingw-w64 build's debug information is DWARF,
// which the debug help library does not read. The offset is relative to the
// module's load address: the image base (0x140000000 for golden_live.exe)
// plus the offset, less one, names the calling line to
// x86_64-w64-mingw32-addr2line -f -C -e golden_live.exe.
std::vector<StackFrame> capture_stack() {
    void* addresses[62];
    const USHORT count = CaptureStackBackTrace(1, 62, addresses, nullptr);
    std::vector<StackFrame> frames;
    for (USHORT i = 0; i < count; ++i) {
        StackFrame frame;
        const auto address = reinterpret_cast<std::uintptr_t>(addresses[i]);
        frame.offset = address;
        HMODULE module = nullptr;
        if (address != 0 && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(addresses[i]), &module)) {
            wchar_t path[MAX_PATH];
            const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
            if (length > 0 && length < MAX_PATH) {
                std::wstring name(path, length);
                const auto slash = name.find_last_of(L"\\/");
                if (slash != std::wstring::npos) name.erase(0, slash + 1);
                frame.module = win::narrow_lossy(name);
            }
            frame.offset = address - reinterpret_cast<std::uintptr_t>(module);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace platform
