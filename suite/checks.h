#pragma once
// The checks the cases repeat, each ending the case in its failure form when
// it does not hold. The failure is reported at the caller's position.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "suite/debug.h"
#include "suite/failure.h"
#include "suite/fixtures/explain.h"
#include "suite/fixtures/text.h"
#include "suite/json.h"

namespace suite {

// The exit code must be the expected one: the equality report otherwise,
// with the tool's code first.
inline void expect_exit(std::int32_t actual, std::int32_t expected,
                        std::optional<std::string_view> message = std::nullopt,
                        Where where = Where::current()) {
    if (actual == expected) return;
    summarize_exit_code(actual, expected);
    fail_equality(debug_int(actual), debug_int(expected), message, where);
}

// The phrase must stand in the text, exactly and case-sensitively; otherwise
// `message` with the whole text in its "{}".
inline void expect_contains(const std::string& text, std::string_view phrase,
                            std::string_view message, Where where = Where::current()) {
    if (text.find(phrase) != std::string::npos) return;
    explain_note_phrases({&phrase, 1}, text);
    fail(fill_in(message, text), where);
}

// Whether one of the phrases stands in the text, exactly and
// case-sensitively, tried in order. When none does, the phrases and the text
// searched are noted for the explanation of the failure that follows.
inline bool contains_any(const std::string& text, std::span<const std::string_view> phrases) {
    for (const std::string_view phrase : phrases)
        if (text.find(phrase) != std::string::npos) return true;
    explain_note_phrases(phrases, text);
    return false;
}

// The JSON value must be the string `expected`: the equality report
// otherwise, showing the value ("Null" when missing) and the expected text.
inline void expect_text(const JsonValue& value, std::string_view expected,
                        Where where = Where::current()) {
    if (value.equals_text(expected)) return;
    const std::string actual = value.diagnostic(), wanted = debug_text(expected);
    const std::optional<std::string> text = value.as_string();
    summarize_field(value.path(), summary_value(expected), text ? summary_value(*text) : actual, value.is_missing());
    explain_note_field(value.path(), wanted, actual);
    fail_equality(actual, wanted, std::nullopt, where);
}

} // namespace suite
