// The suite's cases (placeholder until the cases land).
#include "suite/cases.h"

namespace suite {
runner::CaseTable case_table() { return {}; }
} // namespace suite
