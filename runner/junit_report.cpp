// The JUnit document: the declaration at run start, everything else at run
// finish, so the whole document is one line. Outcomes are kept until then;
// a run interrupted from outside closes the document as well, so a cancelled
// CI job still has a valid report. A run that ends early lists every selected
// case: those cut off as errors (interrupt) or skipped (--fail-fast), those
// never started as skipped, each with a message that says why, so `tests`
// always matches the testcase elements and an interrupted run is never green.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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
    std::string output;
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

// The failure notice in a case's captured output: from the line that names
// the case to the end (the notice ends the case). Empty when there is none.
std::string_view failure_notice(std::string_view output, std::string_view name) {
    const std::string header = "thread '" + std::string(name) + "' (";
    for (std::size_t at = output.rfind(header); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : output.rfind(header, at - 1)) {
        if (at == 0 || output[at - 1] == '\n') return output.substr(at);
    }
    return {};
}

// The failure's one-line summary: the first line of the notice's message
// (the line after the one naming the case), else the output's first line.
std::string first_message_line(std::string_view output, std::string_view notice) {
    std::string_view rest = notice.empty() ? output : notice.substr(std::min(notice.find('\n'), notice.size()));
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.empty() ? std::string("the test failed") : utf8_lossy(line);
}

class JunitWriter final : public ReportWriter {
public:
    JunitWriter(Output& out, bool show_output, bool failure_text)
        : out_(out), show_output_(show_output), failure_text_(failure_text) {}

    // The listing is always written by the pretty writer.
    void discovery_start() override {}
    void case_discovered(const CaseDescriptor&, bool, std::string_view) override {}
    void discovery_finish(std::size_t, std::size_t, std::size_t) override {}

    void run_start(std::size_t, std::optional<std::uint64_t>) override {
        out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    }

    void case_start(const CaseDescriptor&) override {}
    void case_timeout(const CaseDescriptor&) override {}

    void case_outcome(const CaseDescriptor& desc, const CaseOutcome& outcome,
                      std::optional<Duration> exec_time, std::string_view output,
                      const RunSummary&) override {
        stored_.push_back({&desc, outcome, exec_time.value_or(Duration::zero()), std::string(output)});
    }

    // Ended by --fail-fast, the cases cut off and those never started are
    // listed as skipped; a run that completes has neither.
    bool run_finish(const RunSummary& summary, Duration) override {
        const bool early = !summary.unfinished.empty() || !summary.not_started.empty();
        std::string cases = stored_cases(early);
        for (const UnfinishedCase& u : summary.unfinished)
            cases += unfinished_case(u, "<skipped message=\"" + xml_attribute(fail_fast_running) + "\"/>");
        for (const CaseDescriptor* desc : summary.not_started) cases += skipped_case(*desc, fail_fast_not_run);
        const std::size_t skipped = summary.ignored + summary.unfinished.size() + summary.not_started.size();
        write_rest(0, summary.failed, summary.total, skipped, cases, "<system-err/>");
        return summary.failed == 0;
    }

    // The cases cut off are errors; its system-err element says what happened.
    void run_interrupted(const RunSummary& summary, Duration) override {
        std::string cases = stored_cases(true);
        for (const UnfinishedCase& u : summary.unfinished)
            cases += unfinished_case(u, "<error message=\"" + xml_attribute(interrupted_running) +
                                            "\" type=\"interrupted\"/>");
        for (const CaseDescriptor* desc : summary.not_started) cases += skipped_case(*desc, interrupted_not_run);
        write_rest(summary.unfinished.size(), summary.failed, summary.total,
                   summary.ignored + summary.not_started.size(), cases,
                   "<system-err>" + interrupted_text(summary) + "</system-err>");
    }

private:
    void write_rest(std::size_t errors, std::size_t failures, std::size_t tests, std::size_t skipped,
                    const std::string& cases, const std::string& system_err) {
        std::string doc = "<testsuites>";
        doc += "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"" + std::to_string(errors) +
               "\" failures=\"" + std::to_string(failures) + "\" tests=\"" + std::to_string(tests) +
               "\" skipped=\"" + std::to_string(skipped) + "\" >";
        doc += cases;
        doc += "<system-out/>" + system_err + "</testsuite></testsuites>\n";
        out_.write(doc);
    }

    // early: the document lists every selected case, ignored ones as skipped.
    std::string stored_cases(bool early) const {
        std::string cases;
        for (const StoredOutcome& s : stored_) {
            if (s.outcome.kind != OutcomeKind::ignored)
                append_testcase(cases, s);
            else if (early)
                cases += skipped_case(*s.desc, s.outcome.message, s.exec_time);
        }
        return cases;
    }

    // Attribute values are escaped so that any name or message gives a
    // well-formed document; the suite's own come out unchanged.
    static std::string testcase_start(const CaseDescriptor& desc, Duration time) {
        const TestName tn = test_name(desc);
        return "<testcase classname=\"" + xml_attribute(tn.classname) + "\" name=\"" +
               xml_attribute(tn.name) + "\" time=\"" + seconds_value(time) + "\"";
    }

    static std::string skipped_case(const CaseDescriptor& desc, std::string_view message,
                                    Duration time = Duration::zero()) {
        const std::string skipped =
            message.empty() ? "<skipped/>" : "<skipped message=\"" + xml_attribute(message) + "\"/>";
        return testcase_start(desc, time) + ">" + skipped + "</testcase>";
    }

    static std::string unfinished_case(const UnfinishedCase& u, const std::string& element) {
        return testcase_start(*u.desc, u.running_for.value_or(Duration::zero())) + ">" + element + "</testcase>";
    }

    void append_testcase(std::string& doc, const StoredOutcome& s) const {
        doc += testcase_start(*s.desc, s.exec_time);
        switch (s.outcome.kind) {
        case OutcomeKind::ok:
            if (s.output.empty() || !show_output_) {
                doc += "/>";
                return;
            }
            doc += ">";
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed:
            doc += ">" + failure_element(s, "");
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed_with_message:
            doc += ">" + failure_element(s, s.outcome.message);
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed_time_limit:
            doc += failure_text_ ? "><failure message=\"time limit exceeded\" type=\"timeout\"/>"
                                 : "><failure type=\"timeout\"/>";
            break;
        case OutcomeKind::ignored: return;
        }
        doc += "</testcase>";
    }

    // message: the runner's own text of a failed-with-message outcome.
    std::string failure_element(const StoredOutcome& s, const std::string& message) const {
        if (!failure_text_) {
            if (message.empty()) return "<failure type=\"assert\"/>";
            return "<failure message=\"" + xml_attribute(message) + "\" type=\"assert\"/>";
        }
        const std::string_view notice = failure_notice(s.output, s.desc->name);
        const std::string summary = !message.empty()             ? message
                                    : !s.outcome.summary.empty() ? s.outcome.summary
                                                                 : first_message_line(s.output, notice);
        std::string text = std::string(notice);
        if (!message.empty()) text += (text.empty() || text.back() == '\n' ? "" : "\n") + message;
        std::string element = "<failure message=\"" + xml_attribute(summary) + "\" type=\"assert\"";
        if (text.empty()) return element + "/>";
        return element + ">" + cdata(utf8_lossy(text)) + "</failure>";
    }

    static void append_system_out(std::string& doc, std::string_view output) {
        if (output.empty()) return;
        doc += "<system-out>" + cdata(utf8_lossy(output)) + "</system-out>";
    }

    Output& out_;
    bool show_output_;
    bool failure_text_;
    std::vector<StoredOutcome> stored_;
};

} // namespace

std::unique_ptr<ReportWriter> make_junit_writer(Output& out, bool show_output, bool failure_text) {
    return std::make_unique<JunitWriter>(out, show_output, failure_text);
}

} // namespace runner
