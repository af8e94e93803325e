#pragma once
#include "runner/case.h"

namespace suite {
// The fourteen cases, in ascending byte order of their names (tests/golden_live.cpp).
runner::CaseTable case_table();
} // namespace suite
