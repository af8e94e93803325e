// The pure text work behind the fixtures: white-space trimming, the exit-code
// parser, the host settings file and message filling.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "suite/fixtures/text.h"

namespace {

using suite::IntError;

// Most checks here are tables of inputs with exact expected results, run through
// value-parameterized suites so that each row is a test of its own and one failing row does not
// hide the others. Trimming and parsing are first checked apart, then chained in the order an
// exit-code text passes through them, because the parser itself refuses surrounding spaces.
// Message filling and the wording of parse errors have plain tests. The cases share no state, so
// they can run in any order.
struct TrimCase {
    std::string input;
    std::string expected;
};

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(suite::trim_unicode_whitespace(GetParam().input), GetParam().expected);
}

// A plain literal ends at its first NUL when it becomes a std::string, so the NUL row gives the
// length 2 to keep that byte. The row "\xE3\x80 2" starts with two of the three bytes of U+3000
// and must come back whole. In "2 \x80\x80" the stray bytes stop the trim from the right, so the
// space before them stays.
INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(
        TrimCase{"", ""}, TrimCase{"2", "2"}, TrimCase{"2\n", "2"}, TrimCase{" 2 ", "2"},
        TrimCase{"\t\v\f\r\n 2\r\n", "2"}, TrimCase{"2 3", "2 3"}, TrimCase{" \n\t ", ""},
        // Every non-ASCII White_Space character, at both ends.
        TrimCase{"\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
                 "\u2009\u200A\u2028\u2029\u202F\u205F\u3000x\u3000\u00A0\u0085",
                 "x"},
        // Not White_Space: the byte-order mark, zero-width space, U+180E, NUL.
        TrimCase{"\uFEFF2", "\uFEFF2"}, TrimCase{"\u200B2\u200B", "\u200B2\u200B"},
        TrimCase{"\u180E2", "\u180E2"}, TrimCase{std::string("2\0", 2), std::string("2\0", 2)},
        // Inner white space stays; a lone continuation or truncated sequence stops the trim.
        TrimCase{" a\u00A0b ", "a\u00A0b"}, TrimCase{" \x80 ", "\x80"},
        TrimCase{"\xE3\x80 2", "\xE3\x80 2"}, TrimCase{"2 \x80\x80", "2 \x80\x80"}));

// Holds either the parsed number or the reason for refusal. Variants compare their active
// alternative first, so a number can never pass for a reason.
struct ParseCase {
    std::string input;
    std::variant<std::int32_t, IntError> expected;
};

class ParseI32 : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseI32, ParsesSignedDecimalOrNamesTheReason) {
    const auto parsed = suite::parse_i32(GetParam().input);
    EXPECT_EQ(parsed, GetParam().expected) << "input: " << GetParam().input;
}

// Both ends of the range are met exactly: 2147483647 parses and one more is too_large, while
// -2147483648 parses although its magnitude does not fit a positive int32. Leading zeros do not
// count towards overflow. In "99999999999x" the tenth 9 already exceeds the range, so the x is not
// reached; in "9x9999999999" the x comes second and decides.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseI32,
    testing::Values(
        ParseCase{"2", 2}, ParseCase{"+2", 2}, ParseCase{"002", 2}, ParseCase{"-1", -1},
        ParseCase{"0", 0}, ParseCase{"-0", 0}, ParseCase{"2147483647", 2147483647},
        ParseCase{"-2147483648", INT32_MIN}, ParseCase{"0002147483647", 2147483647},
        ParseCase{"", IntError::empty}, ParseCase{"+", IntError::invalid_digit},
        ParseCase{"-", IntError::invalid_digit}, ParseCase{"2 3", IntError::invalid_digit},
        ParseCase{"0x2", IntError::invalid_digit}, ParseCase{"\uFEFF2", IntError::invalid_digit},
        ParseCase{"+-2", IntError::invalid_digit}, ParseCase{"--2", IntError::invalid_digit},
        ParseCase{" 2", IntError::invalid_digit}, ParseCase{"2.0", IntError::invalid_digit},
        ParseCase{"\xD9\xA2", IntError::invalid_digit}, // ARABIC-INDIC DIGIT TWO
        ParseCase{"2147483648", IntError::too_large},
        ParseCase{"-2147483649", IntError::too_small},
        ParseCase{"99999999999999999999", IntError::too_large},
        // Digits are taken left to right: the first problem met decides.
        ParseCase{"99999999999x", IntError::too_large}, ParseCase{"9x9999999999", IntError::invalid_digit}));

TEST(ParseI32, ReasonsAreWordedAsIntegerParsersWordThem) {
    EXPECT_EQ(suite::describe(IntError::empty), "cannot parse integer from empty string");
    EXPECT_EQ(suite::describe(IntError::invalid_digit), "invalid digit found in string");
    EXPECT_EQ(suite::describe(IntError::too_large), "number too large to fit in target type");
    EXPECT_EQ(suite::describe(IntError::too_small), "number too small to fit in target type");
}

// The exit-code files as a golden directory may hold them, trimmed then parsed.
TEST(ParseI32, GoldenExitCodeTexts) {
    const auto code = [](std::string text) {
        return suite::parse_i32(suite::trim_unicode_whitespace(text));
    };
    using R = std::variant<std::int32_t, IntError>;
    // The expected value is wrapped in R because a variant compares only with a variant of the
    // same type, not with a bare int.
    EXPECT_EQ(code("2\n"), R(2));
    EXPECT_EQ(code(" 2 "), R(2));
    EXPECT_EQ(code("+2"), R(2));
    EXPECT_EQ(code("002"), R(2));
    EXPECT_EQ(code("-1"), R(-1));
    EXPECT_EQ(code("\u20032\u3000\r\n"), R(2));
    EXPECT_EQ(code(""), R(IntError::empty));
    // White space alone trims to nothing, so the reason is empty and not invalid_digit.
    EXPECT_EQ(code(" \n"), R(IntError::empty));
    EXPECT_EQ(code("2 3"), R(IntError::invalid_digit));
    EXPECT_EQ(code("0x2"), R(IntError::invalid_digit));
    // The literal is split so that the digit 2 is not read as part of the \xBF escape. The three
    // bytes are the UTF-8 byte-order mark, which the trim keeps and the parser then refuses.
    EXPECT_EQ(code("\xEF\xBB\xBF" "2"), R(IntError::invalid_digit));
    EXPECT_EQ(code("2147483648"), R(IntError::too_large));
}

struct SettingsCase {
    std::string tool_path;
    std::string expected;
};

class Settings : public testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, FillsTheTemplateInBothPlaces) {
    EXPECT_EQ(suite::settings_json(GetParam().tool_path), GetParam().expected);
}

// Backslashes become forward slashes instead of being escaped, while quotes get a JSON escape: the
// path /t/"\" is written as /t/\"/\". Byte 0x7f stays raw, since JSON requires escapes only below
// 0x20. The explicit lengths 11 and 5 count the bytes of the paths with control characters, which
// keeps the NUL and the x after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Settings,
    testing::Values(
        SettingsCase{"/opt/quorl/bin/quorl",
                     R"({"env":{"QUORL":"/opt/quorl/bin/quorl","LIVE":"/opt/quorl/bin/quorl live"},"hooks":{}})"},
        SettingsCase{R"(C:\work\target\debug\quorl.exe)",
                     R"({"env":{"QUORL":"C:/work/target/debug/quorl.exe","LIVE":"C:/work/target/debug/quorl.exe live"},"hooks":{}})"},
        SettingsCase{"", R"({"env":{"QUORL":"","LIVE":" live"},"hooks":{}})"},
        // Characters other than the backslash stay as they are, non-ASCII included.
        SettingsCase{"/t/é ü/q'{}$%/q", R"({"env":{"QUORL":"/t/é ü/q'{}$%/q","LIVE":"/t/é ü/q'{}$%/q live"},"hooks":{}})"},
        // A quote or control character is escaped so the file stays valid JSON.
        SettingsCase{"/t/a\"b", R"({"env":{"QUORL":"/t/a\"b","LIVE":"/t/a\"b live"},"hooks":{}})"},
        SettingsCase{"/t/\"\\\"", R"({"env":{"QUORL":"/t/\"/\"","LIVE":"/t/\"/\" live"},"hooks":{}})"},
        SettingsCase{std::string("/t/\n\t\r\b\f\x01\x1f\x7f", 11),
                     "{\"env\":{\"QUORL\":\"/t/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\",\"LIVE\":"
                     "\"/t/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f live\"},\"hooks\":{}}"},
        SettingsCase{std::string("/t/\0x", 5),
                     R"({"env":{"QUORL":"/t/\u0000x","LIVE":"/t/\u0000x live"},"hooks":{}})"}));

TEST(Fill, ReplacesPlaceholdersLeftToRightWithoutRescanning) {
    EXPECT_EQ(suite::fill_in("got: {}", ""), "got: ");
    EXPECT_EQ(suite::fill_in("got: {}", "a {} b"), "got: a {} b");
    // The second value brings a {} of its own, which must survive as text: filling goes on after
    // the inserted value, not inside it.
    EXPECT_EQ(suite::fill_in("invalid JSON: {} — stdout: {}", "e", "{}x"),
              "invalid JSON: e — stdout: {}x");
    // A value without a placeholder is dropped silently.
    EXPECT_EQ(suite::fill_in("no placeholder", "x"), "no placeholder");
    // With fewer values than placeholders, the remaining ones stay in the text.
    EXPECT_EQ(suite::fill_in("{}{}{}", "a"), "a{}{}");
}

} // namespace
