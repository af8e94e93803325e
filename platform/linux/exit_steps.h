#pragma once
// What must happen before the process exits by a path that runs no exit
// handlers (exit_now, exit_early, exit_interrupted): set by the part that
// needs it, so those paths do not link it in.
#include <atomic>

namespace platform::lin {

using ExitStep = void (*)() noexcept;

inline std::atomic<ExitStep>& before_exit_step() {
    static std::atomic<ExitStep> step{nullptr};
    return step;
}

inline void set_before_exit(ExitStep step) noexcept { before_exit_step().store(step); }

// Bounded: each step has a deadline of its own.
inline void run_before_exit() noexcept {
    if (const ExitStep step = before_exit_step().load()) step();
}

} // namespace platform::lin
