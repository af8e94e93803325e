#pragma once
// --list: the selected cases through the report writer's discovery operations.
#include <functional>
#include <string_view>

#include "runner/report.h"
#include "runner/selection.h"

namespace runner {

// Writes the selection in its order: discovery start, one case discovered per
// case (type "test"), discovery finish with the number listed, no benchmarks
// and the number still marked ignored. When `log` is set it receives
// "test NAME\n" for every listed case, before the writer sees the case; the
// caller creates (or truncates) the log file beforehand. Errors from the
// writer or the log (IoError) pass through to the caller.
void list_cases(const Selection& selection, ReportWriter& writer,
                const std::function<void(std::string_view)>& log = {});

} // namespace runner
