#pragma once
// Notices the runner writes about failures: the failure notice of a case (to
// the current thread's standard error, so it lands in the capture) and the
// fatal report that ends the process.
#include <source_location>
#include <string>
#include <string_view>

namespace runner {

// Writes "\nthread 'NAME' (N) failed at WHERE:\nMESSAGE\n" to std::cerr for
// the calling thread, then either a backtrace (GOLDEN_BACKTRACE set and not
// "0") or, in the first notice of the process only, the hint to set it.
void write_failure_notice(std::string_view where, std::string_view message);

// "FILE:LINE:COL" of a source position.
std::string format_location(const std::source_location& where);

// The next free thread number (the main thread is 1; workers get 2, 3, ...
// in creation order). Threads without an identity draw one lazily.
unsigned long next_thread_number();

// "fatal error at FILE:LINE:COL:\nMESSAGE\n" on standard error, then status 101.
[[noreturn]] void fatal_exit(std::string_view message,
                             std::source_location where = std::source_location::current());

} // namespace runner
