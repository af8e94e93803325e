// JSON events: one object per line, keys in a fixed order and fixed spacing.
// Each event goes out in a single write, so an event line never splits even
// when a case prints straight to standard output with capture off; only a
// line that carries more than a MiB of output is written in pieces, streamed
// from the capture (with capture off there is no output to carry).
#include <memory>
#include <string>

#include "runner/report_formats.h"
#include "runner/report_text.h"

namespace runner {
namespace {

std::string quoted(std::string_view text) {
    return "\"" + json_escape(text) + "\"";
}

class JsonWriter final : public ReportWriter {
public:
    JsonWriter(Output& out, bool show_output) : out_(out), show_output_(show_output) {}

    void discovery_start() override {
        out_.write("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
    }

    void case_discovered(const CaseDescriptor& desc, bool ignored, std::string_view type) override {
        // The ignore reason is escaped like every other string, so a reason
        // with a quote or a control character still gives valid JSON.
        const std::string_view reason = desc.has_ignore_reason ? desc.ignore_reason : "";
        out_.write("{ \"type\": " + quoted(type) + ", \"event\": \"discovered\", \"name\": " +
                   quoted(desc.name) + ", \"ignore\": " + (ignored ? "true" : "false") +
                   ", \"ignore_message\": " + quoted(reason) +
                   ", \"source_path\": " + quoted(desc.source_file) +
                   ", \"start_line\": " + std::to_string(desc.start_line) +
                   ", \"start_col\": " + std::to_string(desc.start_col) +
                   ", \"end_line\": " + std::to_string(desc.end_line) +
                   ", \"end_col\": " + std::to_string(desc.end_col) + " }\n");
    }

    void discovery_finish(std::size_t tests, std::size_t benchmarks, std::size_t ignored) override {
        out_.write("{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": " +
                   std::to_string(tests) + ", \"benchmarks\": " + std::to_string(benchmarks) +
                   ", \"total\": " + std::to_string(tests + benchmarks) +
                   ", \"ignored\": " + std::to_string(ignored) + " }\n");
    }

    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        std::string line = "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " +
                           std::to_string(count);
        if (seed) line += ", \"shuffle_seed\": " + std::to_string(*seed);
        line += " }\n";
        out_.write(line);
    }

    void case_start(const CaseDescriptor& desc) override {
        out_.write("{ \"type\": \"test\", \"event\": \"started\", \"name\": " + quoted(desc.name) +
                   " }\n");
    }

    void case_timeout(const CaseDescriptor& desc) override {
        out_.write("{ \"type\": \"test\", \"event\": \"timeout\", \"name\": " + quoted(desc.name) +
                   " }\n");
    }

    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration> exec_time, std::string_view output,
                      const RunSummary& summary) override {
        case_outcome_captured(desc, outcome, exec_time, CapturedOutput(std::string(output)), summary);
    }

    // The output is escaped piece by piece as it is read; a line of up to
    // about a MiB still goes out in one write.
    void case_outcome_captured(const CaseDescriptor& desc, const CaseOutcome& outcome,
                               std::optional<Duration> exec_time, const CapturedOutput& output,
                               const RunSummary&) override {
        PieceWriter line(out_);
        line.add("{ \"type\": \"test\", \"name\": " + quoted(desc.name) + ", \"event\": \"" +
                 event_word(outcome.kind) + "\"");
        if (exec_time) line.add(", \"exec_time\": " + seconds_value(*exec_time));
        if (!output.empty() && (outcome.kind != OutcomeKind::ok || show_output_)) {
            line.add(", \"stdout\": \"");
            JsonTextStream text;
            output.read_parts([&](std::string_view part) {
                line.feed(part, [&](std::string_view piece, std::string& out) { text.feed(piece, out); });
            });
            text.finish(line.buffer());
            line.add("\"");
        }
        switch (outcome.kind) {
        case OutcomeKind::failed_with_message:
            line.add(", \"message\": " + quoted(outcome.message));
            break;
        case OutcomeKind::failed_time_limit:
            line.add(", \"reason\": \"time limit exceeded\"");
            break;
        case OutcomeKind::ignored:
            if (!outcome.message.empty()) line.add(", \"message\": " + quoted(outcome.message));
            break;
        case OutcomeKind::ok:
        case OutcomeKind::failed:
            break;
        }
        line.add(" }\n");
        line.flush();
    }

    bool run_finish(const RunSummary& summary, Duration elapsed) override {
        const bool success = summary.failed == 0;
        write_suite_end(success ? "ok" : "failed", summary, elapsed);
        return success;
    }

    // Every case that had started is closed: those cut off by the interrupt
    // as failed, with a message that says so. Then the counters of a whole
    // run, the cut-off cases among the failed, under the event "interrupted".
    void run_interrupted(const RunSummary& summary, Duration elapsed) override {
        for (const UnfinishedCase& u : summary.unfinished) {
            std::string line = "{ \"type\": \"test\", \"name\": " + quoted(u.desc->name) +
                               ", \"event\": \"failed\"";
            if (u.running_for) line += ", \"exec_time\": " + seconds_value(*u.running_for);
            line += ", \"message\": \"the run was interrupted while this test was running\" }\n";
            out_.write(line);
        }
        write_suite_end("interrupted", summary, elapsed, summary.unfinished.size());
    }

private:
    void write_suite_end(std::string_view event, const RunSummary& summary, Duration elapsed,
                         std::size_t cut_off = 0) {
        out_.write("{ \"type\": \"suite\", \"event\": \"" + std::string(event) +
                   "\", \"passed\": " + std::to_string(summary.passed) +
                   ", \"failed\": " + std::to_string(summary.failed + cut_off) +
                   ", \"ignored\": " + std::to_string(summary.ignored) +
                   ", \"measured\": " + std::to_string(summary.measured) +
                   ", \"filtered_out\": " + std::to_string(summary.filtered_out) +
                   ", \"exec_time\": " + seconds_value(elapsed) + " }\n");
    }

    static const char* event_word(OutcomeKind kind) {
        switch (kind) {
        case OutcomeKind::ok: return "ok";
        case OutcomeKind::ignored: return "ignored";
        case OutcomeKind::failed:
        case OutcomeKind::failed_with_message:
        case OutcomeKind::failed_time_limit: break;
        }
        return "failed";
    }

    Output& out_;
    bool show_output_;
};

} // namespace

std::unique_ptr<ReportWriter> make_json_writer(Output& out, bool show_output) {
    return std::make_unique<JsonWriter>(out, show_output);
}

} // namespace runner
