// The program's entry: hands the static case table to the runner.
#include "runner/runner.h"
#include "suite/cases.h"

int main() {
    runner::test_main_static(suite::case_table());
    return 0;
}
