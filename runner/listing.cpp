#include "runner/listing.h"

#include <string>

namespace runner {

void list_cases(const Selection& selection, ReportWriter& writer,
                const std::function<void(std::string_view)>& log) {
    writer.discovery_start();
    std::size_t ignored = 0;
    for (const SelectedCase& c : selection.cases) {
        if (log) log("test " + std::string(c.desc->name) + "\n");
        writer.case_discovered(*c.desc, c.ignored, "test");
        if (c.ignored) ++ignored;
    }
    // This runner has no benchmarks: every listed entry is a test.
    writer.discovery_finish(selection.cases.size(), 0, ignored);
}

} // namespace runner
