#include "runner/fail.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <utility>

#include "platform/backtrace.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/thread_local.h"
#include "runner/capture.h"
#include "runner/early_end.h"
#include "runner/notice.h"
#include "runner/refusal_document.h"
#include "runner/utf8.h"

namespace runner {

namespace {

// The compiler may write a source path with forward slashes; Windows users
// read backslashes.
#ifdef _WIN32
constexpr bool backslash_paths = true;
#else
constexpr bool backslash_paths = false;
#endif

std::atomic<unsigned long> next_number{2};
std::atomic<bool> hint_given{false};

struct Identity {
    bool set = false;
    std::string name = "<unnamed>";
    unsigned long number = 0;
};

// Not a `thread_local`: see platform/thread_local.h.
constinit platform::ThreadLocal<Identity> identities;

Identity& current_identity() {
    Identity& identity = *identities;
    if (!identity.set) {
        // A thread the runner did not start (one a case made itself): give it
        // a number of its own so notices never claim another thread's.
        identity.number = next_thread_number();
        identity.set = true;
    }
    return identity;
}

enum class Backtrace { off, short_form, full };

Backtrace backtrace_wanted() {
    static const Backtrace wanted = [] {
        const auto value = platform::env_var("GOLDEN_BACKTRACE");
        if (!value || *value == "0") return Backtrace::off;
        return *value == "full" ? Backtrace::full : Backtrace::short_form;
    }();
    return wanted;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The runner's and the platform's frames, and a suite's failure forms
// (fail..., raise...) that the failing check called.
bool failure_machinery(const platform::StackFrame& frame) {
    std::string name = frame.function;
    if (starts_with(name, "runner::") || starts_with(name, "platform::")) return true;
    for (std::size_t at; (at = name.find("(anonymous namespace)")) != std::string::npos;)
        name.erase(at, 21);
    name = name.substr(0, name.find('('));
    const auto colons = name.rfind("::");
    const std::string_view last = std::string_view(name).substr(colons == std::string::npos ? 0 : colons + 2);
    return starts_with(last, "fail") || starts_with(last, "raise");
}

// From the failing check down to the case function: the failure machinery
// above it and the runner's frames below it are left out.
std::string case_backtrace(Backtrace mode) {
    const std::vector<platform::StackFrame> frames = platform::capture_stack();
    if (mode == Backtrace::full) return platform::format_frames(frames);
    std::size_t first = 0;
    while (first < frames.size() && failure_machinery(frames[first])) ++first;
    std::size_t last = first;
    while (last < frames.size() && !starts_with(frames[last].function, "runner::")) ++last;
    std::string text = platform::format_frames({frames.begin() + static_cast<std::ptrdiff_t>(first),
                                                frames.begin() + static_cast<std::ptrdiff_t>(last)});
    if (first > 0 || last < frames.size())
        text += "note: the runner's frames are left out; `GOLDEN_BACKTRACE=full` shows every frame\n";
    return text;
}

} // namespace

unsigned long next_thread_number() { return next_number.fetch_add(1); }

void set_thread_identity(std::string name, unsigned long number) {
    Identity& identity = *identities;
    identity.set = true;
    identity.name = std::move(name);
    identity.number = number;
}

const std::string& thread_name() { return current_identity().name; }

unsigned long thread_number() { return current_identity().number; }

std::string format_location(const std::source_location& where) {
    std::string file = where.file_name();
    if constexpr (backslash_paths) std::replace(file.begin(), file.end(), '/', '\\');
    return file + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

namespace {

// The notice's first line, and what follows the message.
std::string notice_head(std::string_view where) {
    return "\nthread '" + thread_name() + "' (" + std::to_string(thread_number()) + ") failed at " +
           std::string(where) + ":\n";
}

std::string notice_tail() {
    std::string tail = "\n";
    if (const Backtrace mode = backtrace_wanted(); mode != Backtrace::off) {
        tail += "stack backtrace:\n" + case_backtrace(mode);
    } else if (!hint_given.exchange(true)) {
        tail += "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    return tail;
}

void emit_notice(std::string& notice) {
    if (capture_text(notice)) return;
    // One write, so the notice stays whole on the console.
    std::cerr.write(notice.data(), static_cast<std::streamsize>(notice.size()));
    std::cerr.flush();
}

} // namespace

void write_failure_notice(std::string_view where, std::string_view message) {
    const std::string head = notice_head(where);
    const std::string tail = notice_tail();
    // The message may hold a whole captured stream: it is copied once, into
    // a notice of the exact size, and that notice is handed to the capture.
    std::string notice;
    notice.reserve(head.size() + message.size() + tail.size());
    notice.append(head).append(message).append(tail);
    emit_notice(notice);
}

namespace {
constinit platform::ThreadLocal<std::string> pending_summaries;
} // namespace

void note_failure_summary(std::string summary) { *pending_summaries = std::move(summary); }
const std::string& failure_summary() { return *pending_summaries; }

void raise_failure(std::string message, std::source_location where) {
    if (message.size() < large_message) {
        write_failure_notice(format_location(where), message);
        throw CaseFailure{std::move(message), where, std::exchange(*pending_summaries, {})};
    }
    std::string start = utf8_lossy(std::string_view(message).substr(0, 1024));
    start += "... (" + std::to_string(message.size()) + " bytes in all, shown whole in the failure notice)";
    const std::string head = notice_head(format_location(where));
    std::string notice = std::move(message);
    notice.insert(0, head);
    notice += notice_tail();
    emit_notice(notice);
    throw CaseFailure{std::move(start), where, std::exchange(*pending_summaries, {})};
}

void raise_failure_in_parts(const std::function<void(const MessagePart&)>& write_message,
                            std::source_location where) {
    std::string head = notice_head(format_location(where));
    std::string tail = notice_tail();
    std::string start;
    std::size_t size = 0;
    capture_text(head);
    write_message([&](std::string_view part) {
        if (start.size() < large_message) start.append(part.substr(0, large_message - start.size()));
        size += part.size();
        std::string piece(part);
        capture_text(piece);
    });
    capture_text(tail);
    if (size < large_message) throw CaseFailure{std::move(start), where, std::exchange(*pending_summaries, {})};
    std::string shown = utf8_lossy(std::string_view(start).substr(0, 1024));
    shown += "... (" + std::to_string(size) + " bytes in all, shown whole in the failure notice)";
    throw CaseFailure{std::move(shown), where, std::exchange(*pending_summaries, {})};
}

void fatal_exit(std::string_view message, std::source_location where) {
    std::string report = "fatal error at " + format_location(where) + ":\n" + std::string(message) + "\n";
    // A thread that cannot be started ends a run whose cases still run.
    end_running_cases();
    (void)platform::write_all(platform::Stream::err, report);
    write_refusal_document(message);
    platform::exit_now(101);
}

} // namespace runner
