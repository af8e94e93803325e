#include "platform/thread.h"
#include "platform/thread_local.h"

#include "platform/windows/wide.h"

#include <bit>
#include <new>
#include <system_error>

namespace platform {

namespace {

// What a slot holds for a thread: the pointer and how to destroy it, since
// the system calls one function for every slot.
struct SlotValue {
    void (*destroy)(void*) noexcept;
    void* value;
};

// Fiber-local storage: the system hands each slot's value to this when its
// thread ends, from storage of its own that nothing has freed yet.
VOID WINAPI end_slot_value(PVOID data) {
    auto* held = static_cast<SlotValue*>(data);
    if (held == nullptr) return;
    if (held->value != nullptr) held->destroy(held->value);
    delete held;
}

} // namespace

unsigned long long ThreadSlot::key() {
    std::call_once(once_, [this] {
        const DWORD index = FlsAlloc(end_slot_value);
        if (index == FLS_OUT_OF_INDEXES)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "FlsAlloc");
        key_ = index;
    });
    return key_;
}

void* ThreadSlot::get() noexcept {
    try {
        const auto* held = static_cast<const SlotValue*>(FlsGetValue(static_cast<DWORD>(key())));
        return held == nullptr ? nullptr : held->value;
    } catch (...) {
        return nullptr; // no slot could be made: set says why
    }
}

void ThreadSlot::set(void* value) {
    const auto index = static_cast<DWORD>(key());
    if (auto* held = static_cast<SlotValue*>(FlsGetValue(index))) {
        held->value = value;
        return;
    }
    auto* held = new SlotValue{destroy_, value};
    if (!FlsSetValue(index, held)) {
        const DWORD error = GetLastError();
        delete held;
        throw std::system_error(static_cast<int>(error), std::system_category(), "FlsSetValue");
    }
}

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
