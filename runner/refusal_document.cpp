#include "runner/refusal_document.h"

#include <chrono>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "runner/report_formats.h"
#include "runner/report_text.h"

namespace runner {

namespace {
// The file that gets a refusal document if the run is refused from here on.
std::optional<std::filesystem::path> refusal_path;
} // namespace

void arm_refusal_document(const std::filesystem::path& path) { refusal_path = path; }

void disarm_refusal_document() noexcept { refusal_path.reset(); }

void arm_refusal_document_from_env() noexcept {
    try {
        const auto value = platform::env_var(junit_path_var);
        if (value && !value->empty()) refusal_path = platform::path_from_utf8(*value);
    } catch (...) {
        // Without memory there is no document to write either.
    }
}

void write_refusal_document(std::string_view message) noexcept {
    try {
        if (!refusal_path) return;
        const std::filesystem::path path = std::move(*refusal_path);
        refusal_path.reset();
        const platform::ReportTarget target = platform::resolve_report_target(path);
        if (target.kind == platform::ReportTarget::Kind::directory) return;
        const std::string text = xml_attribute(message);
        platform::write_report(
            target, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
                        junit_file_suites_head(1, 0, 1, 0, Duration::zero(), std::chrono::system_clock::now()) +
                        "<testcase classname=\"golden_live\" name=\"run refused\" time=\"0\">"
                        "<error message=\"" + text + "\" type=\"refused\">" + text + "</error></testcase>"
                        "<system-out/><system-err>" + text + "</system-err></testsuite></testsuites>\n");
    } catch (...) {
        // The refusal itself is on standard error; the file may stay as it was.
    }
}

} // namespace runner
