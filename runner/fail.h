#pragma once
// Failing a case. The notice goes to the current thread's standard error
// (and so into the runner's capture) when the failure is raised: a blank
// line start, "thread 'NAME' (N) failed at FILE:LINE:COL:", the message, and
// in the first notice of the process a hint on GOLDEN_BACKTRACE.
#include <cstddef>
#include <functional>
#include <source_location>
#include <string>

namespace runner {

// Thrown through the case function to the runner. Carries what the notice showed.
struct CaseFailure {
    std::string message;
    std::source_location where;
    std::string summary; // see note_failure_summary; empty when none was given
};

// One line that says what the failure compared, with its expected and actual
// values, so that it stands alone where a report shows one line (the JUnit
// file's `message`). Kept for the next failure raised on this thread; the
// notice itself is not changed by it.
void note_failure_summary(std::string summary);
// The summary kept for this thread's next failure; empty when none.
const std::string& failure_summary();

// A message of large_message bytes or more is not copied: the notice is
// built in its buffer (give it notice_room bytes of spare capacity to spare
// a reallocation), and the CaseFailure then carries only its start and its
// size, so that a report of hundreds of megabytes is held once.
[[noreturn]] void raise_failure(std::string message,
                                std::source_location where = std::source_location::current());
inline constexpr std::size_t large_message = 1u << 20;
inline constexpr std::size_t notice_room = 4096;

// The same for a message too large to build whole, on a thread whose output
// is captured: `write_message` hands the message to its argument in pieces,
// which go into the notice as they come. The notice and the CaseFailure are
// those raise_failure gives for the whole message.
using MessagePart = std::function<void(std::string_view)>;
[[noreturn]] void raise_failure_in_parts(const std::function<void(const MessagePart&)>& write_message,
                                         std::source_location where = std::source_location::current());

// The runner's view of the running thread: name (the case's, "main" on the
// main thread) and number (1 for the main thread, then in creation order).
void set_thread_identity(std::string name, unsigned long number);
const std::string& thread_name();
unsigned long thread_number();

} // namespace runner
