// The JUnit document: the declaration at run start, everything else at run
// finish, so the whole document is one line. Outcomes are kept until then;
// a run interrupted from outside closes the document with the cases that had
// finished, so a cancelled CI job still has a valid report.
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

class JunitWriter final : public ReportWriter {
public:
    JunitWriter(Output& out, bool show_output) : out_(out), show_output_(show_output) {}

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

    bool run_finish(const RunSummary& summary, Duration) override {
        write_rest(summary, summary.total, "<system-err/>");
        return summary.failed == 0;
    }

    // The tests counted are those the document holds; its system-err
    // element says why the others are missing.
    void run_interrupted(const RunSummary& summary, Duration) override {
        write_rest(summary, summary.finished(),
                   "<system-err>" + interrupted_text(summary) + "</system-err>");
    }

private:
    void write_rest(const RunSummary& summary, std::size_t tests, const std::string& system_err) {
        std::string doc = "<testsuites>";
        doc += "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
               std::to_string(summary.failed) + "\" tests=\"" + std::to_string(tests) +
               "\" skipped=\"" + std::to_string(summary.ignored) + "\" >";
        for (const StoredOutcome& s : stored_) append_testcase(doc, s);
        doc += "<system-out/>" + system_err + "</testsuite></testsuites>\n";
        out_.write(doc);
    }

    void append_testcase(std::string& doc, const StoredOutcome& s) const {
        if (s.outcome.kind == OutcomeKind::ignored) return; // counted in skipped only
        // Attribute values are escaped so that any name or message gives a
        // well-formed document; the suite's own come out unchanged.
        const TestName tn = test_name(*s.desc);
        doc += "<testcase classname=\"" + xml_attribute(tn.classname) + "\" name=\"" +
               xml_attribute(tn.name) + "\" time=\"" + seconds_value(s.exec_time) + "\"";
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
            doc += "><failure type=\"assert\"/>";
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed_with_message:
            doc += "><failure message=\"" + xml_attribute(s.outcome.message) + "\" type=\"assert\"/>";
            append_system_out(doc, s.output);
            break;
        case OutcomeKind::failed_time_limit:
            doc += "><failure type=\"timeout\"/>";
            break;
        case OutcomeKind::ignored: return;
        }
        doc += "</testcase>";
    }

    static void append_system_out(std::string& doc, std::string_view output) {
        if (output.empty()) return;
        doc += "<system-out>" + cdata(utf8_lossy(output)) + "</system-out>";
    }

    Output& out_;
    bool show_output_;
    std::vector<StoredOutcome> stored_;
};

} // namespace

std::unique_ptr<ReportWriter> make_junit_writer(Output& out, bool show_output) {
    return std::make_unique<JunitWriter>(out, show_output);
}

} // namespace runner
