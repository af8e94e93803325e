#pragma once
// Interrupts from outside the process: SIGINT, SIGTERM and SIGHUP on POSIX;
// Ctrl-C, Ctrl-Break and the closing of the console on Windows. They are
// taken away from their usual handling and reported to a handler that runs
// on an ordinary thread, so the handler may lock, allocate and wait.
#include <functional>
#include <string>

namespace platform {

struct Interrupt {
    int code = 0; // the signal number on POSIX, the console control event on Windows
    int sender = 0; // POSIX: the process that sent the signal, 0 when unknown (the kernel, a terminal)
};

// What interrupted the run, for its reports: "SIGTERM from process 4242
// (timeout)", "SIGINT"; on Windows "Ctrl-C", "Ctrl-Break" or "the closing
// of its console".
std::string describe_interrupt(const Interrupt& interrupt);

// Starts watching. Call once, on the main thread, before any other thread
// is started: on POSIX the signals are blocked in the calling thread and so
// in every thread started after it (children still start with an empty
// mask and default dispositions). A signal that is ignored when the call is
// made (as nohup does for SIGHUP) stays ignored.
//
// The first interrupt calls `handler` on a thread of its own and nothing
// else; the handler may block for as long as the clean-up takes. Every later
// interrupt calls `repeat`, which must return quickly: the clean-up decides
// what a repeat changes (`timeout` and many CI runners send the same signal
// twice at once, to the process and to its group).
void watch_interrupts(std::function<void(Interrupt)> handler, std::function<void(Interrupt)> repeat);

// Ends the process the way an interrupted program ends, so that a calling
// shell or make sees it: on POSIX the signal's default disposition is
// restored and the same signal raised again; on Windows the exit status is
// STATUS_CONTROL_C_EXIT (0xC000013A). Callable from any thread.
[[noreturn]] void exit_interrupted(Interrupt interrupt) noexcept;

// Ends the process at once with STATUS, the way exit_interrupted does: with
// case threads possibly still running, nothing is closed or released first.
// Callable from any thread.
[[noreturn]] void exit_early(int status) noexcept;

} // namespace platform
