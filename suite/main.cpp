// The program's entry: hands the static case table to the runner, with the
// check of the suite's own limits on tool runs.
#include "runner/runner.h"
#include "suite/cases.h"
#include "suite/settings.h"

int main() {
    runner::test_main_static(suite::case_table(), suite::check_tool_limits);
    return 0;
}
