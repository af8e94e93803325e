#pragma once
// The suite's case names in table order: `selftest::case_names` and
// `case_name_strings()`, read from the case source
// file with the rest of the expected cases.
#include "selftest/common/expected_cases.h"
