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
std::unique_ptr<ReportWriter> make_junit_writer(Output& out, bool show_output);

} // namespace runner
