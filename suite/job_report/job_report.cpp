// Writes the one-case JUnit document of ci-job.cmd (its "did not finish"
// placeholder, or a refusal) as the suite writes its own: UTF-8 whatever the
// console's code page (cmd writes a file in it, so a path with an accent came
// out as bytes that are not UTF-8), with the run's timestamp and host name,
// and replaced whole so that a reader never sees half of it.
//
// Usage: golden_job_report FILE CASE TYPE MESSAGE
// Exits 0 when the file is written; else says why on standard error, exits 1.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "runner/report_formats.h"
#include "runner/report_text.h"

namespace {

int say(const std::string& line, int status) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    return status;
}

} // namespace

int main() {
    platform::init_process();
    // Read as UTF-16 from the process itself: main's argv is in the ANSI code page on Windows.
    const auto args = platform::process_args();
    if (args.size() != 5) return say("usage: golden_job_report FILE CASE TYPE MESSAGE", 2);
    for (const auto& arg : args)
        if (!arg) return say("golden_job_report: an argument is not valid Unicode", 2);
    const std::string& file = *args[1];
    const std::string text = runner::xml_attribute(*args[4]);
    try {
        const platform::ReportTarget target = platform::resolve_report_target(platform::path_from_utf8(file));
        if (target.kind == platform::ReportTarget::Kind::directory)
            return say("golden_job_report: " + file + " is a folder", 1);
        platform::write_report(
            target, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
                        runner::junit_file_suites_head(1, 0, 1, 0, runner::Duration::zero(),
                                                       std::chrono::system_clock::now()) +
                        "<testcase classname=\"golden_live\" name=\"" + runner::xml_attribute(*args[2]) +
                        "\" time=\"0\"><error message=\"" + text + "\" type=\"" + runner::xml_attribute(*args[3]) +
                        "\"/></testcase><system-out/><system-err>" + text +
                        "</system-err></testsuite></testsuites>\n");
    } catch (const platform::Error& e) {
        return say("golden_job_report: cannot write " + file + ": " + e.description(), 1);
    }
    return 0;
}
