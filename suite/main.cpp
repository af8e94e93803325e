// The program's entry: hands the static case table to the runner, with the
// check of the suite's own settings.
#include "runner/runner.h"
#include "suite/cases.h"
#include "suite/settings.h"

int main() {
    runner::test_main_static(suite::case_table(), suite::check_settings);
    return 0;
}
