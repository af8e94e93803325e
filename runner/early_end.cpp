#include "runner/early_end.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace runner {

namespace {

struct InterruptState {
    std::mutex mutex;
    std::condition_variable cleaned_up;
    std::optional<platform::Interrupt> interrupt;
    bool cleaned = false;
    std::function<void()> wake;
};

// Never destroyed: the watcher's threads may use it while the process exits.
InterruptState& state() {
    static InterruptState* const instance = new InterruptState;
    return *instance;
}

std::atomic<bool> interrupt_seen{false};

// Runs on a thread of the watcher's own.
void on_platform_interrupt(platform::Interrupt interrupt) {
    InterruptState& s = state();
    std::function<void()> wake;
    {
        std::lock_guard lock(s.mutex);
        s.interrupt = interrupt;
        wake = s.wake;
    }
    interrupt_seen.store(true);
    // The run hears of it before any tool is ended, so that no case ended
    // by the clean-up is reported as finished.
    if (wake) wake();
    end_running_cases();
    {
        std::lock_guard lock(s.mutex);
        s.cleaned = true;
    }
    s.cleaned_up.notify_all();
}

} // namespace

void end_running_cases() noexcept {
    // Tools first: a tool still running could write into its home again.
    platform::end_running_processes();
    platform::remove_all_temp_dirs();
}

void watch_interrupts() { platform::watch_interrupts(on_platform_interrupt); }

bool interrupted() noexcept { return interrupt_seen.load(); }

void on_interrupt(std::function<void()> wake) {
    InterruptState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.interrupt) {
            s.wake = std::move(wake);
            return;
        }
        s.wake = nullptr;
    }
    if (wake) wake();
}

void end_interrupted(const std::function<void()>& last_words) {
    InterruptState& s = state();
    platform::Interrupt interrupt;
    {
        std::unique_lock lock(s.mutex);
        s.cleaned_up.wait(lock, [&] { return s.cleaned; });
        interrupt = *s.interrupt;
    }
    try {
        if (last_words) last_words();
    } catch (...) {
        // A report that cannot be written any more changes nothing now.
    }
    platform::exit_interrupted(interrupt);
}

} // namespace runner
