// The terse console report: a character per passed or ignored case, failed
// cases on lines of their own, then the failures and the result line.
#include "runner/console_output.h"
#include "runner/report_formats.h"

namespace runner {

namespace {

// Characters on a line before the progress count ends it.
constexpr std::size_t max_line = 87;

class TerseWriter : public ReportWriter {
public:
    TerseWriter(Output& out, bool colour, bool show_output)
        : out_(out), colour_(colour), show_output_(show_output) {}

    void case_discovered(const CaseDescriptor& desc, bool, std::string_view type) override {
        out_.write(std::string(desc.name) + ": " + std::string(type) + "\n");
    }

    void discovery_finish(std::size_t, std::size_t, std::size_t) override {}

    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        total_ = count;
        out_.write(run_start_text(count, seed));
    }

    void case_start(const CaseDescriptor&) override {}

    void case_timeout(const CaseDescriptor& desc) override { out_.write(timeout_text(desc.name)); }

    // The output is shown in the failures section, streamed from the capture.
    void case_outcome_captured(const CaseDescriptor& desc, const CaseOutcome& outcome,
                               std::optional<Duration> exec_time, const CapturedOutput&,
                               const RunSummary& summary) override {
        case_outcome(desc, outcome, exec_time, {}, summary);
    }

    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration>, std::string_view, const RunSummary&) override {
        switch (outcome.kind) {
        case OutcomeKind::ok: write_short("." , colour_green); break;
        case OutcomeKind::ignored: write_short("i", colour_yellow); break;
        case OutcomeKind::failed:
        case OutcomeKind::failed_with_message:
        case OutcomeKind::failed_time_limit:
            if (column_ > 0) end_line();
            out_.write(std::string(desc.name) + " --- ");
            write_coloured(out_, colour_, "FAILED", colour_red);
            out_.write("\n");
            ++reported_;
            break;
        }
    }

    bool run_finish(const RunSummary& summary, Duration elapsed) override {
        if (show_output_) write_section(out_, "successes", summary.successes);
        const bool success = summary.failed == 0;
        // Cases failed by their time limit are counted but not listed here.
        if (!success) write_section(out_, "failures", summary.failures);
        write_result_line(out_, colour_, summary, elapsed);
        return success;
    }

    void run_interrupted(const RunSummary& summary, Duration) override {
        // As with the result line, the leading line break ends a line of marks.
        out_.write("\n" + interrupted_text(summary) + "\n\n");
    }

private:
    void write_short(std::string_view mark, int colour) {
        write_coloured(out_, colour_, mark, colour);
        ++reported_;
        if (++column_ == max_line) end_line();
    }

    void end_line() {
        out_.write(" " + std::to_string(reported_) + "/" + std::to_string(total_) + "\n");
        column_ = 0;
    }

    Output& out_;
    bool colour_;
    bool show_output_;
    std::size_t total_ = 0;
    std::size_t reported_ = 0; // outcomes written so far
    std::size_t column_ = 0;   // marks on the current line
};

} // namespace

std::unique_ptr<ReportWriter> make_terse_writer(Output& out, bool colour, bool /*parallel*/,
                                                bool show_output) {
    return std::make_unique<TerseWriter>(out, colour, show_output);
}

} // namespace runner
