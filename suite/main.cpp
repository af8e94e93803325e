// The program's entry: hands the static case table to the runner, with the
// check of the suite's own settings (limits on tool runs, the record folder).
#include "platform/process.h"
#include "runner/runner.h"

#include <iostream>
#include "suite/cases.h"
#include "suite/fixtures/candidates.h"
#include "suite/fixtures/fixtures.h"
#include "suite/settings.h"

namespace {
std::optional<std::string> check_settings() {
    if (auto bad = suite::check_layout()) return bad;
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
    // Before anything else: a tool of the same user must not drive the suite
    // from a debugger (make it exit green, say) or read its memory.
    platform::refuse_debuggers();
    // One program for the build tree and the installed tree: installed, it
    // reads its golden files beside itself.
    suite::use_installed_layout(GOLDEN_INSTALLED_ROOT, GOLDEN_INSTALLED_TOOL);
    runner::test_main_static(suite::case_table(), check_settings, suite::program_variables());
    return 0;
}
