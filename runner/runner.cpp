// Placeholder entry until the run loop lands.
#include "runner/runner.h"

namespace runner {
void test_main_static(CaseTable) {}
} // namespace runner
