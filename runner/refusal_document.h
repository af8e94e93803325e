#pragma once
// The JUnit file of a run refused before its report. Apart from the JUnit
// file writer, so that the fatal report can write it without depending on
// the writer (which itself ends a run with the fatal report).
#include <filesystem>
#include <string_view>

namespace runner {

inline constexpr std::string_view junit_path_var = "GOLDEN_JUNIT_PATH";

// A run refused before its report (a bad variable, a thread that cannot be
// started) must not leave an older document standing for it: once armed
// with the checked path, a fatal error replaces the file with a document
// that holds one error naming the refusal. The run's own document disarms
// it. A command line rejected before the variables are checked arms it
// with GOLDEN_JUNIT_PATH as it stands (a folder is left alone).
void arm_refusal_document(const std::filesystem::path& path);
void arm_refusal_document_from_env() noexcept;
void disarm_refusal_document() noexcept;
// Writes the document when armed (and disarms); nothing otherwise.
void write_refusal_document(std::string_view message) noexcept;

} // namespace runner
