#pragma once
// The four report writers. All write through the given Output, which must
// outlive the writer.
#include <memory>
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
// failure_text: each <failure> also gets a message (the first line of the
// case's failure message) and the whole failure notice as its text, as the
// GOLDEN_JUNIT_PATH file has them.
std::unique_ptr<ReportWriter> make_junit_writer(Output& out, bool show_output, bool failure_text = false);

} // namespace runner
