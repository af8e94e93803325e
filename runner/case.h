#pragma once
// What a suite hands the runner: a static table of case descriptors.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace runner {

enum class CaseKind { unit, integration, doc_example, unknown };
enum class ExpectedFailure { none, any, with_message };

// The adapter's verdict; a case that fails by throwing never returns one.
struct CaseResult {
    bool success = true;
    std::string failure_text; // set when !success
};

struct CaseDescriptor {
    std::string_view name;
    bool ignored = false;
    bool has_ignore_reason = false;
    std::string_view ignore_reason;
    std::string_view source_file; // relative to the project root, platform separator
    unsigned start_line = 0, start_col = 0, end_line = 0, end_col = 0; // 1-based span of the name
    ExpectedFailure expected_failure = ExpectedFailure::none;
    std::string_view expected_message; // with ExpectedFailure::with_message
    bool compile_fail = false;
    bool no_run = false;
    CaseKind kind = CaseKind::unknown;
    CaseResult (*adapter)() = nullptr;
};

using CaseTable = std::span<const CaseDescriptor* const>;

// Turns a case function's termination status into the adapter's result:
// 0 gives success, anything else the fixed failure text with the status.
CaseResult termination_result(int status);

template <void (*Fn)()>
CaseResult adapt() {
    Fn();
    return termination_result(0);
}

} // namespace runner
