#pragma once
// GOLDEN_JUNIT_PATH: the JUnit document of a run written to a file beside the
// report on standard output. It is one more listener on the run's events:
// the run loop feeds a pair of writers, the chosen format's and this one.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runner/report.h"

namespace runner {

// The file named by GOLDEN_JUNIT_PATH (unset or empty: none). Ends the
// process with a fatal report naming the variable, its value and the reason
// when no file can be written in the folder.
// A directory, or a path that leads to one, is refused the same way.
std::optional<std::filesystem::path> junit_path_from_env();

// Ends the process with a fatal report naming GOLDEN_JUNIT_PATH and --logfile
// when both lead to the same file, before any case runs.
void refuse_shared_report_file(const std::filesystem::path& junit_path, const std::string& logfile);

// Keeps what --format junit would print for the run, with CI's additions
// (measured times, failure messages and texts) and, at run finish, writes it
// where the path leads (platform::write_report): a file is replaced whole,
// a device or descriptor written through. A write error comes out as IoError.
std::unique_ptr<ReportWriter> make_junit_file_writer(std::filesystem::path path, bool show_output);

// Passes every run event to both writers, the first one first; the run's
// verdict is the first one's. The listing goes to the first only.
std::unique_ptr<ReportWriter> make_pair_writer(std::unique_ptr<ReportWriter> first,
                                               std::unique_ptr<ReportWriter> second);

} // namespace runner
