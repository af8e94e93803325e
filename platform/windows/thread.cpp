#include "platform/thread.h"

#include "platform/windows/wide.h"

#include <bit>

namespace platform {

std::optional<std::size_t> available_parallelism() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process_mask)));
    const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (count != 0) return count;
    return std::nullopt;
}

void set_current_thread_name(std::string_view name) noexcept {
    // SetThreadDescription exists from Windows 10 1607 on, so it is looked up
    // at run time; without it threads simply stay unnamed.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const SetDescription set_description = [] {
        for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
            if (HMODULE handle = GetModuleHandleW(module)) {
                if (FARPROC proc = GetProcAddress(handle, "SetThreadDescription"))
                    return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
            }
        }
        return SetDescription{nullptr};
    }();
    if (set_description == nullptr) return;
    try {
        set_description(GetCurrentThread(), win::widen(name).c_str());
    } catch (...) {
    }
}

} // namespace platform
