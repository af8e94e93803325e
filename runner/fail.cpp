#include "runner/fail.h"

#include <algorithm>
#include <atomic>
#include <iostream>

#include "platform/backtrace.h"
#include "platform/console.h"
#include "platform/env.h"
#include "runner/capture.h"
#include "runner/early_end.h"
#include "runner/notice.h"

namespace runner {

namespace {

std::atomic<unsigned long> next_number{2};
std::atomic<bool> hint_given{false};

struct Identity {
    bool set = false;
    std::string name = "<unnamed>";
    unsigned long number = 0;
};

thread_local Identity identity;

Identity& current_identity() {
    if (!identity.set) {
        // A thread the runner did not start (one a case made itself): give it
        // a number of its own so notices never claim another thread's.
        identity.number = next_thread_number();
        identity.set = true;
    }
    return identity;
}

bool backtrace_wanted() {
    static const bool wanted = [] {
        auto value = platform::env_var("GOLDEN_BACKTRACE");
        return value && *value != "0";
    }();
    return wanted;
}

} // namespace

unsigned long next_thread_number() { return next_number.fetch_add(1); }

void set_thread_identity(std::string name, unsigned long number) {
    identity.set = true;
    identity.name = std::move(name);
    identity.number = number;
}

const std::string& thread_name() { return current_identity().name; }

unsigned long thread_number() { return current_identity().number; }

std::string format_location(const std::source_location& where) {
    std::string file = where.file_name();
#ifdef _WIN32
    // The compiler may write the path with forward slashes; Windows users read backslashes.
    std::replace(file.begin(), file.end(), '/', '\\');
#endif
    return file + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void write_failure_notice(std::string_view where, std::string_view message) {
    const std::string head = "\nthread '" + thread_name() + "' (" + std::to_string(thread_number()) +
                             ") failed at " + std::string(where) + ":\n";
    std::string tail = "\n";
    if (backtrace_wanted()) {
        tail += "stack backtrace:\n" + platform::capture_backtrace();
    } else if (!hint_given.exchange(true)) {
        tail += "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    // The message may hold a whole captured stream: it is copied once, into
    // a notice of the exact size, and that notice is handed to the capture.
    std::string notice;
    notice.reserve(head.size() + message.size() + tail.size());
    notice.append(head).append(message).append(tail);
    if (capture_text(notice)) return;
    // One write, so the notice stays whole on the console.
    std::cerr.write(notice.data(), static_cast<std::streamsize>(notice.size()));
    std::cerr.flush();
}

void raise_failure(std::string message, std::source_location where) {
    write_failure_notice(format_location(where), message);
    throw CaseFailure{std::move(message), where};
}

void fatal_exit(std::string_view message, std::source_location where) {
    std::string report = "fatal error at " + format_location(where) + ":\n" + std::string(message) + "\n";
    // A thread that cannot be started ends a run whose cases still run.
    end_running_cases();
    (void)platform::write_all(platform::Stream::err, report);
    platform::exit_now(101);
}

} // namespace runner
