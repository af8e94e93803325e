#include "runner/early_end.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "runner/notice.h"
#include "runner/seconds.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// How long the reports may take after an interrupt before the clean-up goes
// on without them: a console nobody reads must not keep the suite alive.
constexpr auto report_grace = std::chrono::seconds(3);
// How much longer the clean-up may take once a repeated interrupt asks it to
// hurry. The tool trees are ended before anything else in any case; what a
// hurried clean-up may leave is a large home still being removed, which the
// owner record leaves to the next run in the same temporary directory.
constexpr auto hurry_grace = std::chrono::seconds(1);

struct InterruptState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<platform::Interrupt> interrupt;
    bool trees_ended = false;
    bool reports_done = false;
    bool homes_removed = false;
    std::optional<Clock::time_point> hurry_by;
    std::function<void()> wake;
};

// Never destroyed: the watcher's threads may use it while the process exits.
InterruptState& state() {
    static InterruptState* const instance = new InterruptState;
    return *instance;
}

std::atomic<bool> interrupt_seen{false};
// The first of an interrupt and the run's time limit ends the run; whatever
// comes after it only hurries the clean-up.
std::atomic<bool> ending{false};
// Set before interrupt_seen when the run's time limit is what ends the run.
std::atomic<bool> time_limit_hit{false};
// The time limit as given, for the line that says it was reached.
std::string* time_limit_text = nullptr;

// Waits under the lock until `done` holds or `deadline` passes; a repeated
// interrupt moves the deadline closer.
template <class Done>
void wait_within(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline, Done done) {
    InterruptState& s = state();
    while (!done()) {
        std::optional<Clock::time_point> until = deadline;
        if (s.hurry_by && (!until || *s.hurry_by < *until)) until = s.hurry_by;
        if (!until) {
            s.changed.wait(lock);
        } else if (s.changed.wait_until(lock, *until) == std::cv_status::timeout && Clock::now() >= *until) {
            return;
        }
    }
}

void remove_homes() noexcept {
    platform::remove_all_temp_dirs();
    InterruptState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.homes_removed = true;
    }
    s.changed.notify_all();
}

void on_platform_repeat(platform::Interrupt);

// Runs on a thread of its own: ends the tool trees, lets the run finish its
// reports, removes the homes, then ends the process, as an interrupted one
// or, for the time limit, with time_limit_status.
void end_early(platform::Interrupt interrupt) {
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
    platform::end_running_processes();
    {
        std::lock_guard lock(s.mutex);
        s.trees_ended = true;
    }
    s.changed.notify_all();
    {
        std::unique_lock lock(s.mutex);
        wait_within(lock, Clock::now() + report_grace, [&] { return s.reports_done; });
    }
    // The removal runs on a thread of its own, so that a hurried clean-up
    // can end without waiting for the end of a large home.
    try {
        std::thread(remove_homes).detach();
    } catch (...) {
        remove_homes();
    }
    {
        std::unique_lock lock(s.mutex);
        wait_within(lock, std::nullopt, [&] { return s.homes_removed; });
    }
    if (time_limit_hit.load()) platform::exit_early(time_limit_status);
    platform::exit_interrupted(interrupt);
}

void on_platform_interrupt(platform::Interrupt interrupt) {
    if (ending.exchange(true)) return on_platform_repeat(interrupt);
    end_early(interrupt);
}

void on_platform_repeat(platform::Interrupt) {
    InterruptState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.hurry_by) s.hurry_by = Clock::now() + hurry_grace;
    }
    s.changed.notify_all();
}

} // namespace

void end_running_cases() noexcept {
    // Tools first: a tool still running could write into its home again.
    platform::end_running_processes();
    platform::remove_all_temp_dirs();
}

std::optional<RunTimeLimit> run_time_limit_from_env() {
    const std::optional<std::string> value = platform::env_var(std::string(run_timeout_var));
    if (!value || value->empty()) return std::nullopt;
    const auto parsed = parse_seconds(*value);
    if (const auto* error = std::get_if<SecondsError>(&parsed))
        fatal_exit(std::string(run_timeout_var) + " is `" + *value +
                   (*error == SecondsError::too_large ? "`, too large: at most 9223372036.854775807 seconds."
                                                      : "`, should be a positive number of seconds."));
    return RunTimeLimit{std::get<std::chrono::nanoseconds>(parsed), *value};
}

void start_run_time_limit(const RunTimeLimit& limit) {
    time_limit_text = new std::string(limit.text);
    const Clock::time_point at = Clock::now() + limit.after;
    // Nothing wakes this thread before its time: the process ends with the
    // run, and the thread with it.
    std::thread([at] {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        while (Clock::now() < at) never.wait_until(lock, at);
        if (ending.exchange(true)) return;
        time_limit_hit.store(true);
        end_early(platform::Interrupt{});
    }).detach();
}

std::optional<std::string> run_time_limit_reached() {
    if (!time_limit_hit.load() || time_limit_text == nullptr) return std::nullopt;
    return *time_limit_text;
}

std::string time_limit_reached_text(std::string_view limit) {
    return "the run's time limit (" + std::string(run_timeout_var) + "=" + std::string(limit) + " seconds) was reached";
}

void watch_interrupts() { platform::watch_interrupts(on_platform_interrupt, on_platform_repeat); }

bool interrupted() noexcept { return interrupt_seen.load(); }

std::string interrupt_description() {
    InterruptState& s = state();
    std::optional<platform::Interrupt> interrupt;
    {
        std::lock_guard lock(s.mutex);
        interrupt = s.interrupt;
    }
    return interrupt ? platform::describe_interrupt(*interrupt) : std::string();
}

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
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.trees_ended; });
    }
    try {
        if (last_words) last_words();
    } catch (...) {
        // A report that cannot be written any more changes nothing now.
    }
    {
        std::lock_guard lock(s.mutex);
        s.reports_done = true;
    }
    s.changed.notify_all();
    // The interrupt's thread ends the process once the homes are removed.
    std::unique_lock lock(s.mutex);
    for (;;) s.changed.wait(lock);
}

} // namespace runner
