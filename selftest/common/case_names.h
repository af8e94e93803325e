#pragma once
// The suite's case names in table order: `selftest::case_names` and
// `case_name_strings()`, taken from the record of expected cases.
#include "selftest/common/expected_cases.h"
