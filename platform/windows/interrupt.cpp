#include "platform/interrupt.h"

#include "platform/windows/wide.h"

#include <atomic>

namespace platform {
namespace {

std::function<void(Interrupt)>* interrupt_handler = nullptr;
std::function<void(Interrupt)>* repeat_handler = nullptr;
std::atomic<int> interrupts_seen{0};

// The system calls this on a thread it creates for each control event.
BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (interrupts_seen.fetch_add(1) > 0)
        (*repeat_handler)(Interrupt{static_cast<int>(event)});
    else
        (*interrupt_handler)(Interrupt{static_cast<int>(event)});
    // The process ends from the thread that finishes the report. Returning
    // would let the default handling end it now (and, for a closed console,
    // the system ends it when this returns), so this thread waits instead.
    Sleep(INFINITE);
    return TRUE;
}

} // namespace

void watch_interrupts(std::function<void(Interrupt)> handler, std::function<void(Interrupt)> repeat) {
    interrupt_handler = new std::function<void(Interrupt)>(std::move(handler));
    repeat_handler = new std::function<void(Interrupt)>(std::move(repeat));
    SetConsoleCtrlHandler(on_control, TRUE);
}

std::string describe_interrupt(const Interrupt& interrupt) {
    switch (interrupt.code) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the closing of its console";
    }
    return "console event " + std::to_string(interrupt.code);
}

void exit_interrupted(Interrupt) noexcept {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void exit_early(int status) noexcept {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

} // namespace platform
