#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/case.h"

namespace runner {

// A check of settings the runner does not know (the program's own
// environment variables), made before any case runs: a message it returns
// ends the process with the fatal report, status 101, as a bad value of the
// runner's own variables does.
using SettingsCheck = std::optional<std::string> (*)();

// The program's whole work: reads the process's arguments and environment,
// then prints help, lists or runs the cases. Returns after success; ends the
// process with status 101 itself after a rejected command line, an output
// error, a bad setting or a failed case. Before a listing or a run, a
// GOLDEN_* variable that is neither the runner's nor in `program_variables`
// (the names the program and its scripts read) gets a warning line.
void test_main_static(CaseTable table, SettingsCheck check_settings = nullptr,
                      std::span<const std::string_view> program_variables = {});

} // namespace runner
