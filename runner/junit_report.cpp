// The JUnit document: the declaration at run start, everything else at run
// finish, so the whole document is one line. Outcomes are kept until then;
// a run interrupted from outside closes the document as well, so a cancelled
// CI job still has a valid report. A run that ends early lists every selected
// case: those cut off as errors (interrupt) or skipped (--fail-fast), those
// never started as skipped, each with a message that says why, so `tests`
// always matches the testcase elements and an interrupted run is never green.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "runner/console_output.h"
#include "runner/report_formats.h"
#include "runner/report_text.h"
#include "runner/utf8.h"

namespace runner {
namespace {

struct StoredOutcome {
    const CaseDescriptor* desc;
    CaseOutcome outcome;
    Duration exec_time;
    CapturedOutput output; // shares a spilled capture's file: not held in memory
};

struct TestName {
    std::string_view classname, name;
};

TestName test_name(const CaseDescriptor& desc) {
    switch (desc.kind) {
    case CaseKind::integration: return {"integration", desc.name};
    case CaseKind::unit: {
        // A unit case named by its module path: the path is the class, the
        // last segment the name.
        const auto sep = desc.name.rfind("::");
        if (sep != std::string_view::npos)
            return {desc.name.substr(0, sep), desc.name.substr(sep + 2)};
        return {"unit", desc.name};
    }
    case CaseKind::doc_example: return {"documentation", desc.name};
    case CaseKind::unknown: break;
    }
    return {"unknown", desc.name};
}

constexpr std::string_view interrupted_running = "the run was interrupted while this test was running";
constexpr std::string_view interrupted_not_run = "not run: the run was interrupted before this test started";
constexpr std::string_view fail_fast_running =
    "not finished: --fail-fast ended the run after a failure while this test was running";
constexpr std::string_view fail_fast_not_run = "not run: --fail-fast ended the run after a failure";

// The file's texts for the cases an early end cut off: what ended the run,
// when, and how long the case had run.
std::string after(Duration elapsed) { return " after " + seconds3(elapsed); }

std::string interrupted_cause(const RunSummary& summary, Duration elapsed) {
    if (!summary.time_limit_reached.empty()) return summary.time_limit_reached + after(elapsed);
    return "the run was interrupted" + (summary.interrupted_by.empty() ? "" : " by " + summary.interrupted_by) +
           after(elapsed);
}

std::string fail_fast_cause(const RunSummary& summary, Duration elapsed) {
    return "--fail-fast ended the run" + after(elapsed) +
           (summary.fail_fast_failure ? ", when " + std::string(summary.fail_fast_failure->name) + " failed" : "");
}

std::string cut_off_text(const std::string& cause, const UnfinishedCase& u) {
    return cause + ", while this test was running" +
           (u.running_for ? " (for " + seconds3(*u.running_for) + ")" : std::string()) +
           "; it has no result";
}

// The longest one-line summary of a failure taken from the output; a longer
// first line is cut there.
constexpr std::size_t summary_limit = 64 * 1024;

// Where the failure notice in a case's captured output starts: the last line
// that names the case (the notice ends the case). None when there is none.
// Read piece by piece, keeping only what may begin a match across pieces.
std::optional<std::uint64_t> failure_notice(const CapturedOutput& output, std::string_view name) {
    const std::string header = "thread '" + std::string(name) + "' (";
    const std::string line_header = "\n" + header;
    std::optional<std::uint64_t> found;
    std::string window;          // the end of the last piece, then the next piece
    std::uint64_t window_at = 0; // where the window starts in the output
    bool first = true;
    output.read_parts([&](std::string_view part) {
        window.append(part);
        if (first && window.starts_with(header)) found = 0;
        first = false;
        for (std::size_t at = window.find(line_header); at != std::string::npos;
             at = window.find(line_header, at + 1))
            found = window_at + at + 1;
        const std::size_t keep = std::min(window.size(), line_header.size() - 1);
        window_at += window.size() - keep;
        window.erase(0, window.size() - keep);
    });
    // An output shorter than the header in its first piece cannot hold it.
    return found;
}

// The failure's one-line summary: the first line of the notice's message
// (the line after the one naming the case), else the output's first line.
std::string first_message_line(const CapturedOutput& output, std::optional<std::uint64_t> notice) {
    std::string line;
    bool past_header = !notice; // the notice's own first line is skipped
    bool started = false;       // line breaks before the message are skipped
    output.read_from(notice.value_or(0), [&](std::string_view part) {
        if (!past_header) {
            const std::size_t end = part.find('\n');
            if (end == std::string_view::npos) return true;
            part.remove_prefix(end);
            past_header = true;
        }
        if (!started) {
            const std::size_t begin = part.find_first_not_of("\r\n");
            if (begin == std::string_view::npos) return true;
            part.remove_prefix(begin);
            started = true;
        }
        const std::size_t end = part.find('\n');
        line.append(part.substr(0, std::min(end, summary_limit - line.size())));
        return end == std::string_view::npos && line.size() < summary_limit;
    });
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.empty() ? std::string("the test failed") : utf8_lossy(line);
}

// The output from `from` on as CDATA, then `more` (bytes as well).
void write_cdata(PieceWriter& doc, const CapturedOutput& output, std::uint64_t from, std::string_view more = {}) {
    CdataStream stream;
    output.read_from(from, [&](std::string_view part) {
        doc.feed(part, [&](std::string_view piece, std::string& out) { stream.feed(piece, out); });
        return true;
    });
    stream.feed(more, doc.buffer());
    stream.finish(doc.buffer());
    doc.flush_if_full();
}

// The last byte of a non-empty output.
char last_byte(const CapturedOutput& output) {
    char last = '\0';
    output.read_from(output.size() - 1, [&](std::string_view part) {
        if (!part.empty()) last = part.back();
        return true;
    });
    return last;
}

class JunitWriter final : public ReportWriter {
public:
    JunitWriter(Output& out, bool show_output, bool file_form)
        : out_(out), show_output_(show_output), failure_text_(file_form) {}

    // The listing is always written by the pretty writer.
    void discovery_start() override {}
    void case_discovered(const CaseDescriptor&, bool, std::string_view) override {}
    void discovery_finish(std::size_t, std::size_t, std::size_t) override {}

    void run_start(std::size_t, std::optional<std::uint64_t>) override {
        started_ = std::chrono::system_clock::now();
        out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    }

    void case_start(const CaseDescriptor&) override {}
    void case_timeout(const CaseDescriptor&) override {}

    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration> exec_time, std::string_view output,
                      const RunSummary& summary) override {
        case_outcome_captured(desc, outcome, exec_time, CapturedOutput(std::string(output)), summary);
    }

    // A copy of a capture held in a file shares the file: kept until the
    // document is written, the output is read from there at the end.
    void case_outcome_captured(const CaseDescriptor& desc, const CaseOutcome& outcome,
                               std::optional<Duration> exec_time, const CapturedOutput& output,
                               const RunSummary&) override {
        stored_.push_back({&desc, outcome, exec_time.value_or(Duration::zero()), output});
    }

    // Ended by --fail-fast, the cases cut off and those never started are
    // listed as skipped; a run that completes has neither.
    bool run_finish(const RunSummary& summary, Duration elapsed) override {
        const bool early = !summary.unfinished.empty() || !summary.not_started.empty();
        const std::size_t skipped = summary.ignored + summary.unfinished.size() + summary.not_started.size();
        const std::string cause = fail_fast_cause(summary, elapsed);
        write_rest(0, summary.failed, summary.total, skipped, elapsed, "<system-err/>", [&](PieceWriter& doc) {
            stored_cases(doc, early);
            for (const UnfinishedCase& u : summary.unfinished)
                doc.add(unfinished_case(u, result_element("skipped", fail_fast_running, "",
                                                          "not finished: " + cut_off_text(cause, u))));
            for (const CaseDescriptor* desc : summary.not_started)
                doc.add(skipped_case(*desc, fail_fast_not_run, Duration::zero(),
                                     "not run: " + cause + ", before this test started"));
        });
        return summary.failed == 0;
    }

    // The cases cut off are errors; its system-err element says what happened.
    void run_interrupted(const RunSummary& summary, Duration elapsed) override {
        const std::string cause = interrupted_cause(summary, elapsed);
        write_rest(summary.unfinished.size(), summary.failed, summary.total,
                   summary.ignored + summary.not_started.size(), elapsed,
                   "<system-err>" + interrupted_text(summary) + "</system-err>", [&](PieceWriter& doc) {
                       stored_cases(doc, true);
                       for (const UnfinishedCase& u : summary.unfinished)
                           doc.add(unfinished_case(
                               u, result_element("error", interrupted_running, "interrupted", cut_off_text(cause, u))));
                       for (const CaseDescriptor* desc : summary.not_started)
                           doc.add(skipped_case(*desc, interrupted_not_run, Duration::zero(),
                                                "not run: " + cause + ", before this test started"));
                   });
    }

private:
    // The document after the declaration; a case's output is streamed from
    // its capture, so only a piece of it is held at a time.
    void write_rest(std::size_t errors, std::size_t failures, std::size_t tests, std::size_t skipped,
                    Duration elapsed, const std::string& system_err,
                    const std::function<void(PieceWriter&)>& cases) {
        PieceWriter doc(out_);
        if (failure_text_)
            doc.add(junit_file_suites_head(errors, failures, tests, skipped, elapsed, started_));
        else
            doc.add("<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"" +
                    std::to_string(errors) + "\" failures=\"" + std::to_string(failures) + "\" tests=\"" +
                    std::to_string(tests) + "\" skipped=\"" + std::to_string(skipped) + "\" >");
        cases(doc);
        doc.add("<system-out/>" + system_err + "</testsuite></testsuites>\n");
        doc.flush();
    }

    // early: the document lists every selected case, ignored ones as skipped.
    void stored_cases(PieceWriter& doc, bool early) const {
        for (const StoredOutcome& s : stored_) {
            if (s.outcome.kind != OutcomeKind::ignored)
                append_testcase(doc, s);
            else if (early)
                doc.add(skipped_case(*s.desc, s.outcome.message, s.exec_time));
        }
    }

    // Attribute values are escaped so that any name or message gives a
    // well-formed document; the suite's own come out unchanged.
    static std::string testcase_start(const CaseDescriptor& desc, Duration time) {
        const TestName tn = test_name(desc);
        return "<testcase classname=\"" + xml_attribute(tn.classname) + "\" name=\"" +
               xml_attribute(tn.name) + "\" time=\"" + seconds_value(time) + "\"";
    }

    // The element of a result; the file's form also gives it `text`.
    std::string result_element(std::string_view element, std::string_view message, std::string_view type,
                               const std::string& text) const {
        std::string tag = "<" + std::string(element);
        if (!message.empty()) tag += " message=\"" + xml_attribute(message) + "\"";
        if (!type.empty()) tag += " type=\"" + std::string(type) + "\"";
        if (!failure_text_ || text.empty()) return tag + "/>";
        return tag + ">" + xml_attribute(text) + "</" + std::string(element) + ">";
    }

    std::string skipped_case(const CaseDescriptor& desc, std::string_view message, Duration time = Duration::zero(),
                             const std::string& text = "") const {
        return testcase_start(desc, time) + ">" + result_element("skipped", message, "", text) + "</testcase>";
    }

    static std::string unfinished_case(const UnfinishedCase& u, const std::string& element) {
        return testcase_start(*u.desc, u.running_for.value_or(Duration::zero())) + ">" + element + "</testcase>";
    }

    void append_testcase(PieceWriter& doc, const StoredOutcome& s) const {
        doc.add(testcase_start(*s.desc, s.exec_time));
        switch (s.outcome.kind) {
        case OutcomeKind::ok:
            if (s.output.empty() || !show_output_) {
                doc.add("/>");
                return;
            }
            doc.add(">");
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed:
            doc.add(">");
            append_failure(doc, s, "");
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed_with_message:
            doc.add(">");
            append_failure(doc, s, s.outcome.message);
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed_time_limit:
            doc.add(failure_text_ ? ">" + result_element("failure", "time limit exceeded", "timeout", s.outcome.summary)
                                  : "><failure type=\"timeout\"/>");
            break;
        case OutcomeKind::ignored: return;
        }
        doc.add("</testcase>");
    }

    // message: the runner's own text of a failed-with-message outcome. With
    // failure texts, the element holds the failure notice (from the output)
    // and the message after it, on a line of its own.
    void append_failure(PieceWriter& doc, const StoredOutcome& s, const std::string& message) const {
        if (!failure_text_) {
            if (message.empty())
                doc.add("<failure type=\"assert\"/>");
            else
                doc.add("<failure message=\"" + xml_attribute(message) + "\" type=\"assert\"/>");
            return;
        }
        const std::optional<std::uint64_t> notice = failure_notice(s.output, s.desc->name);
        const std::string summary = !message.empty()             ? message
                                    : !s.outcome.summary.empty() ? s.outcome.summary
                                                                 : first_message_line(s.output, notice);
        doc.add("<failure message=\"" + xml_attribute(summary) + "\" type=\"assert\"");
        if (!notice && message.empty()) {
            doc.add("/>");
            return;
        }
        doc.add(">");
        if (!notice) {
            write_cdata(doc, CapturedOutput(), 0, message);
        } else {
            std::string more;
            if (!message.empty()) more = (last_byte(s.output) == '\n' ? "" : "\n") + message;
            write_cdata(doc, s.output, *notice, more);
        }
        doc.add("</failure>");
    }

    static void append_system_out(PieceWriter& doc, const CapturedOutput& output) {
        if (output.empty()) return;
        doc.add("<system-out>");
        write_cdata(doc, output, 0);
        doc.add("</system-out>");
    }

    Output& out_;
    bool show_output_;
    bool failure_text_;
    std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    std::vector<StoredOutcome> stored_;
};

} // namespace

std::string junit_file_suites_head(std::size_t errors, std::size_t failures, std::size_t tests, std::size_t skipped,
                                   Duration elapsed, std::chrono::system_clock::time_point started) {
    const std::string time = seconds_value(elapsed);
    return "<testsuites name=\"golden_live\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" time=\"" + time +
           "\"><testsuite name=\"golden_live\" package=\"golden_live\" id=\"0\" errors=\"" + std::to_string(errors) +
           "\" failures=\"" + std::to_string(failures) + "\" tests=\"" + std::to_string(tests) + "\" skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + time + "\" timestamp=\"" + iso8601_utc(started) +
           "\" hostname=\"" + xml_attribute(platform::host_name()) + "\" >";
}

std::unique_ptr<ReportWriter> make_junit_writer(Output& out, bool show_output, bool file_form) {
    return std::make_unique<JunitWriter>(out, show_output, file_form);
}

} // namespace runner
