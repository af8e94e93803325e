#include "suite/failure.h"

#include "runner/capture.h"
#include "runner/fail.h"
#include "suite/fixtures/explain.h"

namespace suite {

namespace {
// Our wording of the two standard sentences for a report without a message.
constexpr std::string_view unexpected_error_sentence = "an error result was not expected";
constexpr std::string_view missing_value_sentence = "a value was expected but none was present";

std::string equality_report(std::string_view left, std::string_view right,
                            std::optional<std::string_view> message) {
    std::string text = "assertion `left == right` failed";
    if (message) {
        text += ": ";
        text += *message;
    }
    text += "\n  left: ";
    text += left;
    text += "\n right: ";
    text += right;
    return text;
}

// The exact lines, then whatever GOLDEN_EXPLAIN and GOLDEN_KEEP_HOME add.
[[noreturn]] void raise(std::string text, Where where,
                        const std::optional<Comparison>& comparison = std::nullopt) {
    text += failure_addendum(comparison);
    runner::raise_failure(std::move(text), where);
}
} // namespace

void fail(std::string message, Where where) {
    raise(std::move(message), where);
}

void fail_equality(std::string_view left, std::string_view right,
                   std::optional<std::string_view> message, Where where) {
    summarize_values(left, right, message);
    raise(equality_report(left, right, message), where);
}

void fail_equality(const DebugBytes& left, const DebugBytes& right,
                   std::optional<std::string_view> message, Where where) {
    summarize_bytes(left.bytes, right.bytes);
    // The byte lists may be hundreds of megabytes: written once, straight
    // into a report of the exact size, with room for the notice around it.
    const std::string addendum = failure_addendum(Comparison{left.bytes, right.bytes});
    const std::size_t size = 64 + (message ? message->size() : 0) + left.text_size() + right.text_size() + addendum.size();
    if (size >= runner::large_message && runner::capturing()) {
        // Too large to hold next to the bytes it shows: written into the
        // captured output piece by piece.
        runner::raise_failure_in_parts(
            [&](const runner::MessagePart& part) {
                part("assertion `left == right` failed");
                if (message) {
                    part(": ");
                    part(*message);
                }
                part("\n  left: ");
                left.write_text(part);
                part("\n right: ");
                right.write_text(part);
                part(addendum);
            },
            where);
    }
    std::string text;
    text.reserve(64 + (message ? message->size() : 0) + left.text_size() + right.text_size() +
                 addendum.size() + runner::notice_room);
    text = "assertion `left == right` failed";
    if (message) {
        text += ": ";
        text += *message;
    }
    text += "\n  left: ";
    left.append_text(text);
    text += "\n right: ";
    right.append_text(text);
    text += addendum;
    runner::raise_failure(std::move(text), where);
}

void fail_unexpected_error(std::string_view description, std::optional<std::string_view> message,
                           Where where) {
    std::string text(message ? *message : unexpected_error_sentence);
    text += ": ";
    text += description;
    raise(std::move(text), where);
}

void fail_missing_value(std::optional<std::string_view> message, Where where) {
    raise(std::string(message ? *message : missing_value_sentence), where);
}

} // namespace suite
