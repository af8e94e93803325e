#include "runner/junit_file.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "runner/notice.h"
#include "runner/refusal_document.h"
#include "runner/report_formats.h"
#include "runner/report_text.h"

namespace runner {

namespace {

// Keeps what comes before the end (the declaration), then, while the file
// is written, passes the held text and everything after it straight on, so
// the document is never held whole.
class DocumentOutput final : public Output {
public:
    void write(std::string_view bytes) override {
        if (put_ != nullptr)
            (*put_)(bytes);
        else
            held_.append(bytes);
    }
    // Runs `write_rest` with every write going to `put`.
    void pass_on(const platform::Put& put, const std::function<void()>& write_rest) {
        put(held_);
        held_.clear();
        put_ = &put;
        try {
            write_rest();
        } catch (...) {
            put_ = nullptr;
            throw;
        }
        put_ = nullptr;
    }

private:
    std::string held_;
    const platform::Put* put_ = nullptr;
};

// The file adds to the --format junit document what CI shows: each case's
// measured time (its own when time options give one, else the time from its
// start to its outcome as the run saw them) and, on each failure, a message
// and the whole failure notice.
class JunitFileWriter final : public ReportWriter {
public:
    JunitFileWriter(std::filesystem::path path, bool show_output)
        : path_(std::move(path)), junit_(make_junit_writer(document_, show_output, true)) {
        try {
            checked_ = platform::resolve_report_target(path_);
        } catch (const platform::Error&) {
            // Checked just before; resolved again at the end, with its error.
        }
    }

    void case_discovered(const CaseDescriptor&, bool, std::string_view) override {}
    void discovery_finish(std::size_t, std::size_t, std::size_t) override {}
    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        junit_->run_start(count, seed);
    }
    void case_start(const CaseDescriptor& desc) override {
        started_[&desc] = Clock::now();
        junit_->case_start(desc);
    }
    void case_timeout(const CaseDescriptor& desc) override { junit_->case_timeout(desc); }
    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration> exec_time, std::string_view output,
                      const RunSummary& summary) override {
        if (!exec_time) exec_time = since_start(desc);
        junit_->case_outcome(desc, outcome, exec_time, output, summary);
    }
    void case_outcome_captured(const CaseDescriptor& desc, const CaseOutcome& outcome,
                               std::optional<Duration> exec_time, const CapturedOutput& output,
                               const RunSummary& summary) override {
        if (!exec_time) exec_time = since_start(desc);
        junit_->case_outcome_captured(desc, outcome, exec_time, output, summary);
    }
    bool run_finish(const RunSummary& summary, Duration elapsed) override {
        bool ok = summary.failed == 0;
        write_document([&] { ok = junit_->run_finish(timed(summary), elapsed); });
        return ok;
    }
    // A cancelled CI job still gets a whole document.
    void run_interrupted(const RunSummary& summary, Duration elapsed) override {
        write_document([&] { junit_->run_interrupted(timed(summary), elapsed); });
    }

private:
    using Clock = std::chrono::steady_clock;

    Duration since_start(const CaseDescriptor& desc) const {
        const auto it = started_.find(&desc);
        if (it == started_.end()) return Duration::zero();
        return std::chrono::duration_cast<Duration>(Clock::now() - it->second);
    }

    // The cases cut off by an early end, with how long they had run.
    RunSummary timed(const RunSummary& summary) const {
        RunSummary copy = summary;
        for (UnfinishedCase& u : copy.unfinished)
            if (!u.running_for) u.running_for = since_start(*u.desc);
        return copy;
    }

    // write_rest: the JUnit writer's end of the run, which writes the rest
    // of the document, streamed into the file as it is made.
    void write_document(const std::function<void()>& write_rest) {
        disarm_refusal_document();
        try {
            // Resolved again: a link re-aimed while the cases ran (at the log,
            // say) must not take the document somewhere the start did not check.
            const platform::ReportTarget now = platform::resolve_report_target(path_);
            if (checked_ && !platform::same_report_target(*checked_, now))
                throw platform::Error::custom("it led to " + platform::path_to_utf8(checked_->path) +
                                              " when the run started and leads to " +
                                              platform::path_to_utf8(now.path) +
                                              " now (or another file is there); the document is not written");
            platform::write_report(now, [&](const platform::Put& put) { document_.pass_on(put, write_rest); });
        } catch (const platform::Error& e) {
            throw IoError(std::string(junit_path_var) + " " + platform::path_to_utf8(path_) + ": " +
                          e.description());
        }
    }

    std::filesystem::path path_;
    std::optional<platform::ReportTarget> checked_; // where the path led at the start
    DocumentOutput document_;
    std::unique_ptr<ReportWriter> junit_;
    std::map<const CaseDescriptor*, Clock::time_point> started_;
};

class PairWriter final : public ReportWriter {
public:
    PairWriter(std::unique_ptr<ReportWriter> first, std::unique_ptr<ReportWriter> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    void discovery_start() override { first_->discovery_start(); }
    void case_discovered(const CaseDescriptor& desc, bool ignored, std::string_view type) override {
        first_->case_discovered(desc, ignored, type);
    }
    void discovery_finish(std::size_t tests, std::size_t benchmarks, std::size_t ignored) override {
        first_->discovery_finish(tests, benchmarks, ignored);
    }
    void filtered_out(std::size_t count) override {
        first_->filtered_out(count);
        second_->filtered_out(count);
    }
    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        first_->run_start(count, seed);
        second_->run_start(count, seed);
    }
    void case_start(const CaseDescriptor& desc) override {
        first_->case_start(desc);
        second_->case_start(desc);
    }
    void case_timeout(const CaseDescriptor& desc) override {
        first_->case_timeout(desc);
        second_->case_timeout(desc);
    }
    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration> exec_time, std::string_view output,
                      const RunSummary& summary) override {
        first_->case_outcome(desc, outcome, exec_time, output, summary);
        second_->case_outcome(desc, outcome, exec_time, output, summary);
    }
    void case_outcome_captured(const CaseDescriptor& desc, const CaseOutcome& outcome,
                               std::optional<Duration> exec_time, const CapturedOutput& output,
                               const RunSummary& summary) override {
        first_->case_outcome_captured(desc, outcome, exec_time, output, summary);
        second_->case_outcome_captured(desc, outcome, exec_time, output, summary);
    }
    bool run_finish(const RunSummary& summary, Duration elapsed) override {
        const bool ok = first_->run_finish(summary, elapsed);
        second_->run_finish(summary, elapsed);
        return ok;
    }
    void run_interrupted(const RunSummary& summary, Duration elapsed) override {
        // The file first: a console nobody reads may block the report there,
        // and the interrupt's clean-up goes on without it after a while.
        try {
            second_->run_interrupted(summary, elapsed);
        } catch (...) {
            first_->run_interrupted(summary, elapsed);
            throw;
        }
        first_->run_interrupted(summary, elapsed);
    }

private:
    std::unique_ptr<ReportWriter> first_, second_;
};

} // namespace

std::optional<std::filesystem::path> junit_path_from_env() {
    const auto value = platform::env_var(junit_path_var);
    if (!value || value->empty()) return std::nullopt;
    const std::filesystem::path path = platform::path_from_utf8(*value);
    try {
        const platform::ReportTarget target = platform::resolve_report_target(path);
        if (target.kind == platform::ReportTarget::Kind::directory)
            fatal_exit(std::string(junit_path_var) + " is `" + *value +
                       "`, a directory: name a file for the JUnit document");
        // A device or a descriptor is written through; a file is made anew
        // in the folder of the file the path leads to.
        if (target.kind == platform::ReportTarget::Kind::file) {
            const std::filesystem::path folder =
                target.path.parent_path().empty() ? std::filesystem::path(".") : target.path.parent_path();
            platform::check_writable_folder(folder);
        }
    } catch (const platform::Error& e) {
        fatal_exit(std::string(junit_path_var) + " is `" + *value +
                   "`, a file that cannot be written there: " + e.description());
    }
    return path;
}

void refuse_shared_report_file(const std::filesystem::path& junit_path, const std::string& logfile) {
    bool same = false;
    try {
        same = platform::same_report_file(platform::resolve_report_target(junit_path),
                                          platform::resolve_report_target(platform::path_from_utf8(logfile)));
    } catch (const platform::Error&) {
        // Opening the log file reports what is wrong with it.
    }
    // Not the log's own file: the refusal is on standard error only.
    if (same) disarm_refusal_document();
    if (same)
        fatal_exit(std::string(junit_path_var) + " and --logfile both name `" + logfile +
                   "`: one report would overwrite the other; give each a file of its own");
}

std::unique_ptr<ReportWriter> make_junit_file_writer(std::filesystem::path path, bool show_output) {
    return std::make_unique<JunitFileWriter>(std::move(path), show_output);
}

std::unique_ptr<ReportWriter> make_pair_writer(std::unique_ptr<ReportWriter> first,
                                               std::unique_ptr<ReportWriter> second) {
    return std::make_unique<PairWriter>(std::move(first), std::move(second));
}

} // namespace runner
