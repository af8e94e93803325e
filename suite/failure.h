#pragma once
// The forms in which a case fails. Each raises a runner::CaseFailure through
// runner::raise_failure, which writes the failure notice first.
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "suite/debug.h"

namespace suite {

using Where = std::source_location;

// A check of the case itself failed: the message as it stands.
[[noreturn]] void fail(std::string message, Where where = Where::current());

// Two values that must be equal differ; left and right in diagnostic form.
// "assertion `left == right` failed[: MESSAGE]\n  left: L\n right: R"
[[noreturn]] void fail_equality(std::string_view left, std::string_view right,
                                std::optional<std::string_view> message = std::nullopt,
                                Where where = Where::current());

// The same for two byte strings; with GOLDEN_EXPLAIN a line diff of
// expected (right) against actual (left) follows the report.
[[noreturn]] void fail_equality(const DebugBytes& left, const DebugBytes& right,
                                std::optional<std::string_view> message = std::nullopt,
                                Where where = Where::current());

// An operation returned an error: "MESSAGE: DESCRIPTION", or without a
// message the standard sentence, ": " and the description.
[[noreturn]] void fail_unexpected_error(std::string_view description,
                                        std::optional<std::string_view> message = std::nullopt,
                                        Where where = Where::current());

// An expected value is absent: the message alone, or the standard sentence.
[[noreturn]] void fail_missing_value(std::optional<std::string_view> message = std::nullopt,
                                     Where where = Where::current());

} // namespace suite
