#pragma once
// GOLDEN_JUNIT_PATH: the JUnit document of a run written to a file beside the
// report on standard output. It is one more listener on the run's events:
// the run loop feeds a pair of writers, the chosen format's and this one.
#include <filesystem>
#include <memory>
#include <optional>

#include "runner/report.h"

namespace runner {

// The file named by GOLDEN_JUNIT_PATH (unset or empty: none). Ends the
// process with a fatal report naming the variable, its value and the reason
// when no file can be written in the folder.
std::optional<std::filesystem::path> junit_path_from_env();

// Keeps what --format junit would print for the run and, at run finish,
// writes it to a temporary name in the file's folder and renames it into
// place. A write error comes out as IoError.
std::unique_ptr<ReportWriter> make_junit_file_writer(std::filesystem::path path, bool show_output);

// Passes every run event to both writers, the first one first; the run's
// verdict is the first one's. The listing goes to the first only.
std::unique_ptr<ReportWriter> make_pair_writer(std::unique_ptr<ReportWriter> first,
                                               std::unique_ptr<ReportWriter> second);

} // namespace runner
