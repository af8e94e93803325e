#include "runner/junit_file.h"

#include <string>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "runner/notice.h"
#include "runner/report_formats.h"

namespace runner {

namespace {

constexpr std::string_view junit_path_var = "GOLDEN_JUNIT_PATH";

class StringOutput final : public Output {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

class JunitFileWriter final : public ReportWriter {
public:
    JunitFileWriter(std::filesystem::path path, bool show_output)
        : path_(std::move(path)), junit_(make_junit_writer(document_, show_output)) {}

    void case_discovered(const CaseDescriptor&, bool, std::string_view) override {}
    void discovery_finish(std::size_t, std::size_t, std::size_t) override {}
    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        junit_->run_start(count, seed);
    }
    void case_start(const CaseDescriptor& desc) override { junit_->case_start(desc); }
    void case_timeout(const CaseDescriptor& desc) override { junit_->case_timeout(desc); }
    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration> exec_time, std::string_view output,
                      const RunSummary& summary) override {
        junit_->case_outcome(desc, outcome, exec_time, output, summary);
    }
    bool run_finish(const RunSummary& summary, Duration elapsed) override {
        const bool ok = junit_->run_finish(summary, elapsed);
        write_document();
        return ok;
    }
    // A cancelled CI job still gets a whole document of the cases that finished.
    void run_interrupted(const RunSummary& summary, Duration elapsed) override {
        junit_->run_interrupted(summary, elapsed);
        write_document();
    }

private:
    void write_document() {
        try {
            platform::replace_file(path_, document_.text);
        } catch (const platform::Error& e) {
            throw IoError(std::string(junit_path_var) + " " + platform::path_to_utf8(path_) + ": " +
                          e.description());
        }
    }

    std::filesystem::path path_;
    StringOutput document_;
    std::unique_ptr<ReportWriter> junit_;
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
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    try {
        platform::check_writable_folder(folder);
    } catch (const platform::Error& e) {
        fatal_exit(std::string(junit_path_var) + " is `" + *value +
                   "`, a file that cannot be written there: " + e.description());
    }
    return path;
}

std::unique_ptr<ReportWriter> make_junit_file_writer(std::filesystem::path path, bool show_output) {
    return std::make_unique<JunitFileWriter>(std::move(path), show_output);
}

std::unique_ptr<ReportWriter> make_pair_writer(std::unique_ptr<ReportWriter> first,
                                               std::unique_ptr<ReportWriter> second) {
    return std::make_unique<PairWriter>(std::move(first), std::move(second));
}

} // namespace runner
