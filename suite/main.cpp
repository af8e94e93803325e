// The program's entry: hands the static case table to the runner, with the
// check of the suite's own settings (limits on tool runs, the record folder).
#include "runner/runner.h"
#include "suite/cases.h"
#include "suite/fixtures/candidates.h"
#include "suite/settings.h"

namespace {
std::optional<std::string> check_settings() {
    if (auto bad = suite::check_settings()) return bad;
    return suite::check_record_dir();
}
} // namespace

int main() {
    runner::test_main_static(suite::case_table(), check_settings);
    return 0;
}
