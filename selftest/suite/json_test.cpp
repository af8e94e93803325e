// The JSON reader: diagnostic rendering, lookups, and refusals that name
// their line and column, including documents nested too deep.
#include "suite/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using suite::JsonError;
using suite::JsonValue;

struct RenderCase {
    const char* text;
    const char* diagnostic;
};

class Render : public testing::TestWithParam<RenderCase> {};

TEST_P(Render, GivesTheDiagnosticForm) {
    EXPECT_EQ(JsonValue::parse(GetParam().text).diagnostic(), GetParam().diagnostic);
}

// Integers must survive exactly up to the unsigned 64-bit maximum and down to the signed minimum;
// a detour through double would round 18446744073709551615. A fraction or an exponent makes the
// number floating, and it then renders with a decimal point even when whole, so 1e2 gives 100.0.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, Render,
    testing::Values(
        RenderCase{"null", "Null"}, RenderCase{"true", "Bool(true)"},
        RenderCase{"false", "Bool(false)"}, RenderCase{"0", "Number(0)"},
        RenderCase{"-17", "Number(-17)"},
        RenderCase{"18446744073709551615", "Number(18446744073709551615)"},
        RenderCase{"-9223372036854775808", "Number(-9223372036854775808)"},
        RenderCase{"2.5", "Number(2.5)"}, RenderCase{"1.0", "Number(1.0)"},
        RenderCase{"1e2", "Number(100.0)"}, RenderCase{R"("")", R"(String(""))"},
        RenderCase{R"("bad id")", R"(String("bad id"))"},
        // Quotes, backslashes and control characters are escaped; other text stays.
        RenderCase{R"("a\"b\\c")", R"(String("a\"b\\c"))"},
        RenderCase{R"("l1\nl2\r\t")", R"(String("l1\nl2\r\t"))"},
        RenderCase{R"("\u0001\u001f\u0000")", R"(String("\u{1}\u{1f}\0"))"},
        RenderCase{R"("caf\u00e9 \u2014")", "String(\"caf\xC3\xA9 \xE2\x80\x94\")"},
        RenderCase{"[]", "Array []"}, RenderCase{"{}", "Object {}"},
        RenderCase{"[1, \"x\", null]", R"(Array [Number(1), String("x"), Null])"},
        // Members in the order of the text, not sorted.
        RenderCase{R"({"kind":"resolve","error":"bad id"})",
                   R"(Object {"kind": String("resolve"), "error": String("bad id")})"},
        RenderCase{R"({"z":1,"a":2,"m":3})",
                   R"(Object {"z": Number(1), "a": Number(2), "m": Number(3)})"},
        RenderCase{R"({"a\"k":{"b":[[],{}]}})",
                   R"(Object {"a\"k": Object {"b": Array [Array [], Object {}]}})"},
        // A repeated key keeps its first place and its last value.
        RenderCase{R"({"a":1,"b":2,"a":3})", R"(Object {"a": Number(3), "b": Number(2)})"},
        RenderCase{" \n\t{\"a\" : [ true ] }\r\n ", R"(Object {"a": Array [Bool(true)]})"}));

TEST(JsonLookup, MembersAndElements) {
    const auto doc = JsonValue::parse(
        R"({"kind":"pick","options":[{"label":"doyle","description":"3 hours ago"},{"label":2}],"n":5})");
    // The comparison covers the whole text and respects case, so neither a different capital nor a
    // mere prefix matches.
    EXPECT_TRUE(doc.member("kind").equals_text("pick"));
    EXPECT_FALSE(doc.member("kind").equals_text("Pick"));
    EXPECT_FALSE(doc.member("kind").equals_text("pic"));
    EXPECT_EQ(doc.member("kind").as_string(), "pick");
    EXPECT_TRUE(doc.member("kind").is_string());

    const auto options = doc.member("options");
    ASSERT_EQ(options.array_size(), 2u);
    EXPECT_TRUE(options.at(0).member("label").equals_text("doyle"));
    EXPECT_EQ(options.at(0).member("description").as_string(), "3 hours ago");
    // A number never equals text, and is not a string.
    EXPECT_FALSE(options.at(1).member("label").equals_text("2"));
    // The optional keeps "not a string" apart from an empty string.
    EXPECT_EQ(options.at(1).member("label").as_string(), std::nullopt);
    EXPECT_EQ(options.at(1).member("label").diagnostic(), "Number(2)");
    // The array has two elements, so index 2 is one past the end; it yields null instead of
    // throwing.
    EXPECT_EQ(options.at(2).diagnostic(), "Null");

    // Missing members and lookups on non-objects give null.
    EXPECT_EQ(doc.member("absent").diagnostic(), "Null");
    // The chain goes on through a number, so callers can look up nested members without checking
    // each step first.
    EXPECT_EQ(doc.member("n").member("x").diagnostic(), "Null");
    // A non-array has no size at all, which differs from the 0 an empty array would have.
    EXPECT_EQ(doc.member("n").array_size(), std::nullopt);
    EXPECT_FALSE(doc.member("absent").is_string());
    EXPECT_EQ(doc.array_size(), std::nullopt);
}

TEST(JsonLookup, ValuesKnowTheirPath) {
    const auto doc = suite::JsonValue::parse(R"({"options": [{"label": "a"}], "a b": {"x": 1}})");
    EXPECT_EQ(doc.path(), "");
    // An index attaches directly in brackets, while a plain key is joined with a dot.
    EXPECT_EQ(doc.member("options").at(0).member("label").path(), "options[0].label");
    // The space keeps this key from standing bare, so it is quoted in brackets. The dot belongs to
    // the plain key that follows, and a path starts without one.
    EXPECT_EQ(doc.member("a b").member("x").path(), "[\"a b\"].x");
    // Missing values keep the path that was asked for.
    EXPECT_EQ(doc.member("kind").at(3).member("_id-2").path(), "kind[3]._id-2");
    // Here the lookup fails because options is an array, yet the path still grows. A leading digit
    // forces the quoted form, whereas the underscore, digit and hyphen in _id-2 above do not.
    EXPECT_EQ(doc.member("options").member("2x").path(), "options[\"2x\"]");
}

TEST(JsonLookup, TopLevelArrayOrStringHasNoMembers) {
    // The array holds the text "kind" as an element, which must not be mistaken for a key.
    EXPECT_EQ(JsonValue::parse(R"(["kind"])").member("kind").diagnostic(), "Null");
    EXPECT_EQ(JsonValue::parse(R"("kind")").member("kind").diagnostic(), "Null");
    EXPECT_TRUE(JsonValue::parse(R"("")").equals_text(""));
}

TEST(JsonLookup, ValuesOutliveTheirParentHandles) {
    // This starting value is only there to be replaced, so that label can be declared outside the
    // inner scope.
    JsonValue label = JsonValue::parse("[]");
    {
        const auto doc = JsonValue::parse(R"({"options":[{"label":"deployah"}]})");
        // The document and the intermediate handles are all destroyed before label is read again,
        // so label itself must keep its data alive.
        label = doc.member("options").at(0).member("label");
    }
    EXPECT_TRUE(label.equals_text("deployah"));
}

// The text is a std::string because several cases contain NUL bytes, which need an explicit
// length; a C string would end at the first one.
struct ErrorCase {
    // Becomes the suffix of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    std::string name;
    std::string text;
    std::string position; // "line L, column C"
};

class Refuse : public testing::TestWithParam<ErrorCase> {};

TEST_P(Refuse, NamesLineAndColumn) {
    try {
        // Only JsonError is caught below; any other exception type escapes and fails the test.
        JsonValue::parse(GetParam().text);
        FAIL() << "parsed: " << GetParam().name;
    } catch (const JsonError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().position), std::string::npos)
            << error.what();
    }
}

// Positions count from 1 and point to where reading could not go on, which may lie after the
// offending token. In the second-line literal, tru fills columns 8 to 10 and the missing e is
// noticed at 11; 1e400 fills columns 2 to 6 and is refused at 7. Input that ends too early is
// reported one past its last byte.
INSTANTIATE_TEST_SUITE_P(
    NotOneValue, Refuse,
    testing::Values(
        ErrorCase{"empty", "", "line 1, column 1"},
        ErrorCase{"blank", " \n ", "line 2, column 2"},
        ErrorCase{"log_line_before", "starting\n{\"kind\":\"auto\"}", "line 1, column 1"},
        ErrorCase{"log_line_after", "{\"kind\":\"auto\"}\ndone", "line 2, column 1"},
        ErrorCase{"two_values", "{} {}", "line 1, column 4"},
        ErrorCase{"bad_literal_second_line", "{\n  \"a\": tru }", "line 2, column 11"},
        ErrorCase{"unterminated_string", "[\"abc", "line 1, column 6"},
        ErrorCase{"trailing_comma", "[1,]", "line 1, column 4"},
        ErrorCase{"nul_in_string", std::string("\"a\0b\"", 5), "line 1, column 3"},
        // A NUL byte ends nothing: whatever follows it is still part of the text.
        ErrorCase{"nul_after_value", std::string("[1]\0", 4), "line 1, column 4"},
        ErrorCase{"nul_then_log_line", std::string("{\"kind\":\"auto\"}\n\0log", 20), "line 2, column 1"},
        ErrorCase{"nul_alone", std::string(1, '\0'), "line 1, column 1"},
        ErrorCase{"nul_inside_array", std::string("[1,\0]", 5), "line 1, column 4"},
        ErrorCase{"invalid_utf8_in_string", "[\n\"x\xC3\"]", "line 2, column 4"},
        ErrorCase{"lone_continuation_byte", "\"\x80\"", "line 1, column 2"},
        ErrorCase{"number_too_large", "[1e400]", "line 1, column 7"},
        ErrorCase{"depth_129", std::string(129, '[') + std::string(129, ']'), "line 1, column 129"},
        ErrorCase{"depth_129_objects", [] {
                      std::string text;
                      // Each opening is five bytes long, so the 129th brace stands at column 128 *
                      // 5 + 1 = 641.
                      for (int i = 0; i < 129; ++i) text += "{\"k\":";
                      text += "1";
                      // Closing every object leaves the depth as the only reason to refuse the
                      // text.
                      for (int i = 0; i < 129; ++i) text += "}";
                      return text;
                  }(),
                  "line 1, column 641"},
        // The brackets inside a string do not count as nesting.
        ErrorCase{"depth_after_string", "[\"[[[[\"," + std::string(128, '['), "line 1, column 136"},
        ErrorCase{"depth_100000_unclosed", std::string(100000, '['), "line 1, column 129"},
        ErrorCase{"depth_100000_closed", std::string(100000, '[') + std::string(100000, ']'),
                  "line 1, column 129"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Together with the 129-level refusals this fixes the limit from both sides.
TEST(JsonDepth, OneHundredTwentyEightLevelsAreAccepted) {
    const std::string text = std::string(128, '[') + std::string(128, ']');
    const auto doc = JsonValue::parse(text);
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += "Array [";
    // The innermost array is empty, so its bracket closes at once; two levels would read Array
    // [Array []].
    expected += std::string(128, ']');
    EXPECT_EQ(doc.diagnostic(), expected);
}

TEST(JsonErrors, DescriptionIsWellFormedText) {
    // The reader quotes what it read; ill-formed bytes must not leak into
    // failure messages.
    try {
        JsonValue::parse("\"\xFF\xFE\"");
        FAIL();
    } catch (const JsonError& error) {
        const std::string what = error.what();
        EXPECT_EQ(what.find('\xFF'), std::string::npos) << what;
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // prefix. Column 2 is the first bad byte, right after the opening quote.
        EXPECT_EQ(what.rfind("parse error at line 1, column 2: ", 0), 0u) << what;
    }
}

TEST(JsonErrors, SeveralMebibytesOfGarbageFailCleanly) {
    std::string garbage(4 << 20, '\0');
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    unsigned state = 12345;
    for (char& c : garbage) {
        state = state * 1103515245u + 12345u;
        // Takes high bits, since the low bits of such a generator repeat after short cycles.
        c = static_cast<char>(state >> 24);
    }
    // Opening an array gets the reader past the first byte and into the garbage.
    garbage[0] = '[';
    EXPECT_THROW(JsonValue::parse(garbage), JsonError);
    // A mebibyte-long line of valid strings, broken at its very end.
    std::string line = "[";
    while (line.size() < (1u << 20)) line += "\"abcdefghijklmnopqrstuvwxyz\",";
    try {
        JsonValue::parse(line);
        FAIL();
    } catch (const JsonError& error) {
        // The text ends in a comma, so the missing element is noticed one past the last byte. Each
        // entry adds 29 bytes after the bracket: 36158 entries make 1048583 bytes, and the error
        // is due at column 1048584.
        EXPECT_NE(std::string(error.what()).find("line 1, column " + std::to_string(line.size() + 1)),
                  std::string::npos)
            << error.what();
    }
}

} // namespace
