// The pretty console report: a line per case, sections for captured output
// and the result line.
#include "runner/console_output.h"
#include "runner/report_formats.h"

namespace runner {

namespace {

// Only a count of exactly 1 takes the bare noun, so zero reads "0 tests" and two reads "2 tests".
// The plural is formed by adding an "s", so pass nouns that allow it.
std::string plural(std::size_t count, std::string_view noun) {
    if (count == 1) return "1 " + std::string(noun);
    return std::to_string(count) + " " + std::string(noun) + "s";
}

// Writes each event to the output as it arrives. The line for one case is built across two
// callbacks in a serial run and in one callback in a parallel run, where lines begun early could
// be mixed up by cases overlapping. The flag line_open_ carries the state between the serial
// callbacks and tells an interruption whether a line still needs ending.
class PrettyWriter : public ReportWriter {
public:
    PrettyWriter(Output& out, bool colour, bool parallel, std::optional<TimeOptions> time_options,
                 bool show_output)
        : out_(out), colour_(colour), parallel_(parallel), time_options_(std::move(time_options)),
          show_output_(show_output) {}

    void case_discovered(const CaseDescriptor& desc, bool, std::string_view type) override {
        out_.write(std::string(desc.name) + ": " + std::string(type) + "\n");
    }

    void discovery_finish(std::size_t tests, std::size_t benchmarks, std::size_t) override {
        // The blank line separates the listing from the totals, so an empty listing prints just "0
        // tests, 0 benchmarks".
        if (tests + benchmarks != 0) out_.write("\n");
        out_.write(plural(tests, "test") + ", " + plural(benchmarks, "benchmark") + "\n");
    }

    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        out_.write(run_start_text(count, seed));
    }

    void case_start(const CaseDescriptor& desc) override {
        // In a serial run the line stays open while the case runs.
        if (!parallel_) {
            // No newline is written here; case_outcome adds the status and ends the line.
            out_.write(name_text(desc));
            line_open_ = true;
        }
    }

    void case_timeout(const CaseDescriptor& desc) override { out_.write(timeout_text(desc.name)); }

    // The output is shown in the failures section, streamed from the capture.
    void case_outcome_captured(const CaseDescriptor& desc, const CaseOutcome& outcome,
                               std::optional<Duration> exec_time, const CapturedOutput&,
                               const RunSummary& summary) override {
        // The empty text loses nothing, because case_outcome ignores its output argument.
        case_outcome(desc, outcome, exec_time, {}, summary);
    }

    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration> exec_time, std::string_view,
                      const RunSummary&) override {
        // In a parallel run the whole line is written when the case ends.
        if (parallel_) out_.write(name_text(desc));
        switch (outcome.kind) {
        case OutcomeKind::ok: write_coloured(out_, colour_, "ok", colour_green); break;
        case OutcomeKind::failed:
        case OutcomeKind::failed_with_message:
            write_coloured(out_, colour_, "FAILED", colour_red);
            break;
        case OutcomeKind::failed_time_limit:
            write_coloured(out_, colour_, "FAILED (time limit exceeded)", colour_red);
            break;
        case OutcomeKind::ignored: write_coloured(out_, colour_, "ignored", colour_yellow); break;
        }
        // A time appears only when time options were given and the case was actually measured. The
        // first check also guards write_time, which dereferences time_options_ unconditionally.
        if (time_options_ && exec_time) write_time(desc, *exec_time);
        out_.write("\n");
        line_open_ = false;
    }

    bool run_finish(const RunSummary& summary, Duration elapsed) override {
        if (show_output_) write_section(out_, "successes", summary.successes);
        // The failed count alone decides the verdict and whether the failure sections are
        // considered; the two lists only select which of them is printed.
        const bool success = summary.failed == 0;
        if (!success) {
            if (!summary.failures.empty()) write_section(out_, "failures", summary.failures);
            if (!summary.time_failures.empty())
                write_section(out_, "failures (time limit exceeded)", summary.time_failures);
        }
        write_result_line(out_, colour_, summary, elapsed);
        return success;
    }

    void run_interrupted(const RunSummary& summary, Duration) override {
        // The line of a case cut short is ended without a status word.
        out_.write(std::string(line_open_ ? "\n" : "") + "\n" + interrupted_text(summary) + "\n\n");
    }

private:
    static std::string name_text(const CaseDescriptor& desc) {
        return "test " + std::string(desc.name) + " ... ";
    }

    // Appends the time to the open case line, coloured by the limits for the kind of case. The
    // critical limit is tested first because a time beyond it also passes the warn test. With
    // limits of 50 ms and 100 ms, 49 ms stays plain, 50 ms is yellow and 100 ms is red. Without
    // limits for the kind, the time is plain.
    void write_time(const CaseDescriptor& desc, Duration time) {
        const std::string tag = " <" + seconds3(time) + ">";
        std::optional<int> colour;
        if (colour_) {
            if (auto limits = threshold_for(*time_options_, desc.kind)) {
                if (time >= limits->critical)
                    colour = colour_red;
                else if (time >= limits->warn)
                    colour = colour_yellow;
            }
        }
        if (colour)
            write_coloured(out_, true, tag, *colour);
        else
            out_.write(tag);
    }

    // Held by reference and not owned, so the output must outlive the writer.
    Output& out_;
    bool colour_;
    bool parallel_;
    std::optional<TimeOptions> time_options_;
    bool show_output_;
    bool line_open_ = false; // a serial run's "test NAME ... " awaits its status
};

} // namespace

std::unique_ptr<ReportWriter> make_pretty_writer(Output& out, bool colour, bool parallel,
                                                 std::optional<TimeOptions> time_options,
                                                 bool show_output) {
    return std::make_unique<PrettyWriter>(out, colour, parallel, std::move(time_options),
                                          show_output);
}

} // namespace runner
