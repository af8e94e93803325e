#include "suite/failure.h"

#include "runner/fail.h"

namespace suite {

namespace {
// Our wording of the two standard sentences for a report without a message.
constexpr std::string_view unexpected_error_sentence = "an error result was not expected";
constexpr std::string_view missing_value_sentence = "a value was expected but none was present";
} // namespace

void fail(std::string message, Where where) {
    runner::raise_failure(std::move(message), where);
}

void fail_equality(std::string_view left, std::string_view right,
                   std::optional<std::string_view> message, Where where) {
    std::string text = "assertion `left == right` failed";
    if (message) {
        text += ": ";
        text += *message;
    }
    text += "\n  left: ";
    text += left;
    text += "\n right: ";
    text += right;
    runner::raise_failure(std::move(text), where);
}

void fail_unexpected_error(std::string_view description, std::optional<std::string_view> message,
                           Where where) {
    std::string text(message ? *message : unexpected_error_sentence);
    text += ": ";
    text += description;
    runner::raise_failure(std::move(text), where);
}

void fail_missing_value(std::optional<std::string_view> message, Where where) {
    runner::raise_failure(std::string(message ? *message : missing_value_sentence), where);
}

} // namespace suite
