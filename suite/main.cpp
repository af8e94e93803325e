// The program's entry: hands the static case table to the runner, with the
// check of the suite's own settings (limits on tool runs, the record folder).
#include "platform/process.h"
#include "runner/runner.h"

#include <iostream>
#include "suite/cases.h"
#include "suite/fixtures/candidates.h"
#include "suite/fixtures/fixtures.h"
#include "suite/settings.h"

#ifdef GOLDEN_INSTALLED_ROOT
#include "suite/build_paths/build_paths.h"
// Never read: the installed layout replaces both before any case runs.
namespace suite::build_tree {
const char* const project_root = "";
const char* const default_tool = "";
} // namespace suite::build_tree
#endif

namespace {
// Why the installed program cannot find its golden files, if it cannot.
std::optional<std::string> layout_error;

std::optional<std::string> check_settings() {
    if (layout_error) return layout_error;
    if (auto bad = suite::check_settings()) return bad;
    if (auto bad = suite::check_record_dir()) return bad;
    // Said once, before any case: a protection asked for that this system
    // cannot give, or gives only in part, is never claimed silently.
    if (suite::confine_wanted())
        if (auto limit = platform::confinement_limit()) std::cerr << "note: " << *limit << "\n";
    return std::nullopt;
}
} // namespace

int main() {
#ifdef GOLDEN_INSTALLED_ROOT
    // The installed program reads its golden files beside itself.
    layout_error = suite::use_installed_layout(GOLDEN_INSTALLED_ROOT, GOLDEN_INSTALLED_TOOL);
#endif
    runner::test_main_static(suite::case_table(), check_settings);
    return 0;
}
