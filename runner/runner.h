#pragma once
#include "runner/case.h"

namespace runner {

// The program's whole work: reads the process's arguments and environment,
// then prints help, lists or runs the cases. Returns after success; ends the
// process with status 101 itself after a rejected command line, an output
// error or a failed case.
void test_main_static(CaseTable table);

} // namespace runner
