#pragma once
// Ending a run before its cases finish: on an interrupt from outside, on
// --fail-fast, or when the report cannot be written. Nothing the cases
// started may outlive the process: every running tool's process tree is
// ended and every sandbox home removed before the process ends.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

// Ends every running tool's process tree and removes every temporary
// directory, refusing new ones; the cases are neither waited for nor
// reported. From any thread; for a process that is about to end.
void end_running_cases() noexcept;

// Starts watching for interrupts. Call on the main thread before any case
// thread exists. On the first interrupt a thread of its own wakes the run
// (on_interrupt), ends every running tool's process tree, lets the run
// finish its reports (end_interrupted; three seconds at most), removes the
// homes and ends the process as an interrupted one. A repeated interrupt
// makes the clean-up hurry: it ends within a second, leaving a home whose
// removal is not done to the next run in the same temporary directory.
void watch_interrupts();

// GOLDEN_RUN_TIMEOUT: seconds ("600", "2.5") the run may take from its
// first case on. When they pass, the run ends as on an interrupt (tools
// ended, reports closed with what finished, homes removed), says on standard
// error which cases were running, and the status is time_limit_status.
inline constexpr std::string_view run_timeout_var = "GOLDEN_RUN_TIMEOUT";
inline constexpr int time_limit_status = 124; // as timeout(1) gives
struct RunTimeLimit {
    std::chrono::nanoseconds after;
    std::string text; // as given
};
// The variable as the environment holds it: nothing when unset or empty; a
// bad value is a fatal report.
std::optional<RunTimeLimit> run_time_limit_from_env();
// Starts counting. Once, after watch_interrupts.
void start_run_time_limit(const RunTimeLimit& limit);
// The limit's text once it has ended the run (interrupted() is then true).
std::optional<std::string> run_time_limit_reached();
// "the run's time limit (GOLDEN_RUN_TIMEOUT=2 seconds) was reached", for the
// limit's text: the cause every report of the run gives.
std::string time_limit_reached_text(std::string_view limit);

// Whether an interrupt has come (or the run's time limit passed).
bool interrupted() noexcept;

// What interrupted the run ("SIGTERM from process 4242 (timeout)"); empty
// before an interrupt.
std::string interrupt_description();

// `wake` is called once, on another thread, when an interrupt comes (at once
// when one has come already). An empty function removes it.
void on_interrupt(std::function<void()> wake);

// Waits until the tools are ended, lets `last_words` write what it can of
// the report (an exception from it is ignored), then waits for the
// interrupt's clean-up to end the process the way an interrupted program
// ends. Only after interrupted().
[[noreturn]] void end_interrupted(const std::function<void()>& last_words);

} // namespace runner
