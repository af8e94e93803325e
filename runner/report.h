#pragma once
// Report writers: one interface, one implementation per format, all fed by
// the run loop on the main thread. A failed write throws runner::IoError,
// which ends the run with "error: io error when listing tests: ...".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runner/capture.h"
#include "runner/case.h"

namespace runner {

class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error; // what(): the error's diagnostic form
};

enum class OutcomeKind { ok, failed, failed_with_message, failed_time_limit, ignored };

struct CaseOutcome {
    OutcomeKind kind = OutcomeKind::ok;
    std::string message; // failed_with_message: the runner's text; ignored: the ignore reason, if any
    std::string summary = {}; // failed: the failure's one-line summary, when the case gave one
};

using Duration = std::chrono::nanoseconds;

struct CompletedCase {
    const CaseDescriptor* desc;
    CapturedOutput output; // captured bytes, as written
};

// A case that had started but had no outcome when the run ended early.
struct UnfinishedCase {
    const CaseDescriptor* desc;
    std::optional<Duration> running_for; // with time options only
};

struct RunSummary {
    std::size_t total = 0, passed = 0, failed = 0, ignored = 0, measured = 0, filtered_out = 0;
    std::vector<CompletedCase> successes, failures, time_failures; // arrival order
    // Filled when the run ends before every selected case has an outcome (an
    // interrupt, --fail-fast); empty in a run that completes.
    std::vector<UnfinishedCase> unfinished;       // in start order
    std::vector<const CaseDescriptor*> not_started; // in the order they would have started
    // Why the run ended early: what interrupted it ("SIGTERM from process 4242
    // (timeout)"), or the failed case that --fail-fast stopped at.
    std::string interrupted_by;
    // Or, when the run's own time limit ended it, the sentence that says so.
    std::string time_limit_reached;
    const CaseDescriptor* fail_fast_failure = nullptr;

    // Cases with an outcome so far.
    std::size_t finished() const { return passed + failed + ignored; }
};

// Writes bytes to standard output; throws IoError on failure.
class Output {
public:
    virtual ~Output() = default;
    virtual void write(std::string_view bytes) = 0;
    // Colour is a no-op where the writer has none.
    virtual void set_colour(int /*terminal colour*/) {}
    virtual void reset_colour() {}
};

// Gathers the pieces of one report event into writes of up to about a MiB:
// an event smaller than that still goes out in a single write.
class PieceWriter {
public:
    static constexpr std::size_t flush_at = 1u << 20;
    explicit PieceWriter(Output& out) : out_(out) {}
    void add(std::string_view bytes) {
        buffer_.append(bytes);
        if (buffer_.size() >= flush_at) flush();
    }
    // Where escaping functions append; call flush_if_full() after.
    std::string& buffer() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= flush_at) flush();
    }
    // Hands `bytes` to `escape` (which appends to the buffer) in slices small
    // enough that the buffer stays near flush_at whatever the escaping adds.
    template <class Escape>
    void feed(std::string_view bytes, Escape&& escape) {
        constexpr std::size_t slice = 64 * 1024;
        for (std::size_t at = 0; at < bytes.size(); at += slice) {
            escape(bytes.substr(at, slice), buffer_);
            flush_if_full();
        }
    }
    void flush() {
        if (!buffer_.empty()) out_.write(buffer_);
        buffer_.clear();
    }

private:
    Output& out_;
    std::string buffer_;
};

class ReportWriter {
public:
    virtual ~ReportWriter() = default;
    // Listing.
    virtual void discovery_start() {}
    // ignored: the case's mark after selection; type: "test" (or "benchmark").
    virtual void case_discovered(const CaseDescriptor& desc, bool ignored, std::string_view type) = 0;
    virtual void discovery_finish(std::size_t tests, std::size_t benchmarks, std::size_t ignored) = 0;
    // Run.
    virtual void filtered_out(std::size_t /*count*/) {}
    virtual void run_start(std::size_t count, std::optional<std::uint64_t> seed) = 0;
    virtual void case_start(const CaseDescriptor& desc) = 0;
    virtual void case_timeout(const CaseDescriptor& desc) = 0;
    // summary: the run summary before this outcome is counted.
    virtual void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                              std::optional<Duration> exec_time, std::string_view output,
                              const RunSummary& summary) = 0;
    // The run loop's form, with the output as captured (perhaps held in a
    // scratch file). By default it is read whole for case_outcome; writers
    // that show it stream it instead, and those that do not skip the read.
    virtual void case_outcome_captured(const CaseDescriptor& desc, const CaseOutcome& outcome,
                                       std::optional<Duration> exec_time, const CapturedOutput& output,
                                       const RunSummary& summary) {
        case_outcome(desc, outcome, exec_time, output.read_all(), summary);
    }
    // Returns whether the run succeeded (no failed case). elapsed: the run's time.
    virtual bool run_finish(const RunSummary& summary, Duration elapsed) = 0;
    // The run was interrupted from outside and ends now, in place of run
    // finish: no event follows. The summary holds the cases that had
    // finished; elapsed: the run's time so far.
    virtual void run_interrupted(const RunSummary& /*summary*/, Duration /*elapsed*/) {}
};

} // namespace runner
