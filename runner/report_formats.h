#pragma once
// The four report writers. All write through the given Output, which must
// outlive the writer.
#include <chrono>
#include <memory>
#include <string>
#include <optional>

#include "runner/options.h"
#include "runner/report.h"

namespace runner {

std::unique_ptr<ReportWriter> make_pretty_writer(Output& out, bool colour, bool parallel,
                                                 std::optional<TimeOptions> time_options,
                                                 bool show_output);
std::unique_ptr<ReportWriter> make_terse_writer(Output& out, bool colour, bool parallel,
                                                bool show_output);
std::unique_ptr<ReportWriter> make_json_writer(Output& out, bool show_output);
// file_form: the GOLDEN_JUNIT_PATH file's form, for a CI to read: the suite
// is named golden_live and carries the run's wall time, its start
// (timestamp) and the host name; each <failure> also gets a message (the
// first line of the case's failure message) and the whole failure notice as
// its text; each case an early end cut off says why in its element's text.
std::unique_ptr<ReportWriter> make_junit_writer(Output& out, bool show_output, bool file_form = false);

// The file form's opening <testsuites> and <testsuite> tags.
std::string junit_file_suites_head(std::size_t errors, std::size_t failures, std::size_t tests, std::size_t skipped,
                                   Duration elapsed, std::chrono::system_clock::time_point started);

} // namespace runner
