// Pure text pieces of the machine-readable reports, as tables.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runner/report_text.h"
#include "runner/utf8.h"

using namespace std::string_literals;
using namespace std::string_view_literals;
using runner::cdata;
using runner::json_escape;
using runner::seconds_value;
using runner::xml_attribute;
using runner::xml_safe_text;

namespace {

// Both members are std::string so that a row can hold a NUL byte: "\0"s is one byte long, while
// the bare literal would convert to an empty string.
struct TextCase {
    std::string in, want;
};

TEST(JsonEscape, EscapesQuoteBackslashAndControlsBytewise) {
    const TextCase table[] = {
        {"", ""},
        {"golden_list_empty", "golden_list_empty"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"tests\\golden_live.cpp", "tests\\\\golden_live.cpp"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\0"s, "\\u0000"},
        {"\x01\x07\x0b\x0e\x1b\x1f", "\\u0001\\u0007\\u000b\\u000e\\u001b\\u001f"},
        {"\x7f", "\\u007f"},
        {" ~/", " ~/"},
        // Non-ASCII, even ill-formed bytes, is copied unchanged.
        {"h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\x89", "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\x89"},
        {"\x80\xff", "\x80\xff"},
        {"\xc2\x80\xc2\x9f", "\xc2\x80\xc2\x9f"}, // C1 controls are not ASCII controls
    };
    for (const auto& c : table) EXPECT_EQ(json_escape(c.in), c.want) << "input: " << c.in;
}

TEST(JsonEscape, EveryByteBelowSpaceAndDelHasAnEscape) {
    // The counter is an int because an unsigned char would wrap to 0 and never reach 256. Bytes
    // from 0x80 up take the else branch and must come back unchanged.
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const std::string out = json_escape(in);
        if (b < 0x20 || b == 0x7f || b == '"' || b == '\\') {
            EXPECT_EQ(out[0], '\\') << b;
            EXPECT_EQ(out.find_first_of("ABCDEF"), std::string::npos) << out; // lowercase hex
        } else {
            EXPECT_EQ(out, in) << b;
        }
    }
}

TEST(SecondsValue, ShortestRoundTripWithoutExponent) {
    // The wanted text is the shortest digit string that reads back as the same double, so 0.1 +
    // 0.2 needs all of 0.30000000000000004 while 1.07 stays short. Large and tiny values are
    // written out in full: 1e21 becomes a 1 and 21 zeros.
    const struct {
        double in;
        const char* want;
    } table[] = {
        {0.0, "0"},
        {1.0, "1"},
        {60.0, "60"},
        {0.5, "0.5"},
        {0.0012345, "0.0012345"},
        {1e-7, "0.0000001"},
        {123.456, "123.456"},
        {1.07, "1.07"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"},
    };
    for (const auto& c : table) EXPECT_EQ(seconds_value(c.in), c.want) << c.want;
}

TEST(SecondsValue, ReadsBackAsTheSameDouble) {
    // The list includes the smallest subnormal and the largest finite double, where an exponent
    // would be most tempting.
    const double values[] = {1e-9, 3e-9, 0.000123456789, 0.999999999, 1.000000001, 2.5e-300,
                             4.9406564584124654e-324, 86399.999999999, 1.7976931348623157e308};
    for (const double v : values) {
        const std::string s = seconds_value(v);
        EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
        // No value in the list is 0, so a parse that fails and leaves this untouched is caught by
        // the last comparison. The pointer check before it proves that the whole text was
        // consumed.
        double back = 0;
        const auto res = std::from_chars(s.data(), s.data() + s.size(), back);
        EXPECT_EQ(res.ptr, s.data() + s.size()) << s;
        EXPECT_EQ(back, v) << s;
    }
}

TEST(SecondsValue, DurationIsWholeSecondsPlusNanoseconds) {
    using std::chrono::nanoseconds;
    // The duration goes in without first becoming a rounded double: 123'456'000'000 ns is 123 s
    // plus 456'000'000 ns, and the fraction loses its trailing zeros to give "123.456".
    const struct {
        nanoseconds in;
        const char* want;
    } table[] = {
        {nanoseconds(0), "0"},
        {std::chrono::seconds(1), "1"},
        {std::chrono::milliseconds(500), "0.5"},
        {nanoseconds(1'234'500), "0.0012345"},
        {nanoseconds(100), "0.0000001"},
        {nanoseconds(1), "0.000000001"},
        {nanoseconds(123'456'000'000), "123.456"},
        {std::chrono::milliseconds(1070), "1.07"},
        {std::chrono::hours(1), "3600"},
        {nanoseconds(2'000'000'001), "2.000000001"},
    };
    for (const auto& c : table) EXPECT_EQ(seconds_value(c.in), c.want) << c.want;
}

// Replaces from left to right without overlap and resumes after each match, so inserted text is
// not searched again in the same pass. The pattern must not be empty: an empty one matches at the
// same position for ever.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size())
        out.append(s, pos, hit - pos).append(to);
    return out.append(s, pos);
}

// The CDATA rewriting done literally, one replacement pass per step; with
// cr_refs, carriage returns are cut out like line feeds.
std::string literal_steps(std::string s, bool cr_refs = false) {
    // Terminators go first because the later steps insert "]]>" themselves, and those must not be
    // split. For "a]]>b\nc" this gives "a]]]]><![CDATA[>b\nc", and the line feed step then cuts
    // between b and c.
    s = replace_all(s, "]]>", "]]]]><![CDATA[>");
    s = replace_all(s, "<?", "<]]><![CDATA[?");
    s = replace_all(s, "\n", "]]>&#xA;<![CDATA[");
    if (cr_refs) s = replace_all(s, "\r", "]]>&#xD;<![CDATA[");
    // Adjacent cuts leave empty sections between them: "a\n\nb" has one between its two
    // references, and it is dropped here. This runs before the outer wrapping, so an empty input
    // still yields one empty section and a trailing line break keeps the empty section after it.
    s = replace_all(s, "<![CDATA[]]>", "");
    return "<![CDATA[" + s + "]]>";
}

TEST(Cdata, SplitsTerminatorsProcessingStartsAndLineBreaks) {
    // References stand between sections because "&" is plain text inside CDATA. "]]]>" shows that
    // only the last two brackets belong to the terminator; the first one stays in front of the
    // split.
    const TextCase table[] = {
        {"a]]>b\nc", "<![CDATA[a]]]]><![CDATA[>b]]>&#xA;<![CDATA[c]]>"},
        {"x\n", "<![CDATA[x]]>&#xA;<![CDATA[]]>"},
        {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
        {"", "<![CDATA[]]>"},
        {"plain text", "<![CDATA[plain text]]>"},
        {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"\n\n\nx", "<![CDATA[]]>&#xA;&#xA;&#xA;<![CDATA[x]]>"},
        {"<?xml?>", "<![CDATA[<]]><![CDATA[?xml?>]]>"},
        {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
        {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
        {"<![CDATA[x]]>", "<![CDATA[<![CDATA[x]]]]><![CDATA[>]]>"},
        {"tab\t<&>", "<![CDATA[tab\t<&>]]>"},
        {"crlf\r\nx", "<![CDATA[crlf]]>&#xD;&#xA;<![CDATA[x]]>"},
        {"lone\rcr\r", "<![CDATA[lone]]>&#xD;<![CDATA[cr]]>&#xD;<![CDATA[]]>"},
    };
    for (const auto& c : table) EXPECT_EQ(cdata(c.in), c.want) << "input: " << c.in;
}

TEST(Cdata, AgreesWithTheLiteralStepsOnOrdinaryText) {
    // No input here holds a carriage return, since literal_steps leaves those alone by default, or
    // a section opener directly before a line break, where the two methods differ.
    const std::string inputs[] = {
        "a]]>b\nc", "x\n", "a\n\nb", "", "\n", "\n\n", "]]>", "<?", "]]><?\n<?]]>",
        "]]]]>>", "<<??", "?>\n<?php ?>\n", "no special text at all",
        "\nthread 'golden_list_empty' (2) failed at tests\\golden_live.cpp:80:5:\nboom\n",
        "h\xc3\xa9 \xe2\x9c\x93\n\xef\xbf\xbd", "]]\n>", "<\n?", "x]]>\n\n<?y\n",
        "<![CDATA[]]>", "<![CDATA[", "a<![CDATA[]]>b",
    };
    for (const auto& in : inputs) EXPECT_EQ(cdata(in), literal_steps(in)) << "input: " << in;
}

// With literal_steps this input becomes "<![CDATA[]]>&#xA;<![CDATA[x" before the last pass, which
// would then delete the user's own opener. The expected text is therefore written by hand.
TEST(Cdata, KeepsATextualSectionOpenerBeforeALineBreak) {
    // Removing empty sections by text would join this opener with the cut at
    // the line break and lose it; it stays text of the section.
    EXPECT_EQ(cdata("<![CDATA[\nx"), "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[x]]>");
}

TEST(Cdata, AgreesWithTheLiteralStepsWhenCarriageReturnsAreReferences) {
    const std::string inputs[] = {"a\r\nb", "\r", "\r\n\r\n", "x]]>\r\n<?y\r"};
    for (const auto& in : inputs)
        EXPECT_EQ(cdata(in), literal_steps(in, true))
            << "input: " << in;
}

TEST(Cdata, SpellsCharactersXmlCannotHold) {
    EXPECT_EQ(cdata("\x1b[31mred\x1b[0m\n"), "<![CDATA[\\u001b[31mred\\u001b[0m]]>&#xA;<![CDATA[]]>");
    EXPECT_EQ(cdata("a\0b"s), "<![CDATA[a\\u0000b]]>");
}

TEST(XmlSafeText, SpellsForbiddenCharactersAndCopiesTheRest) {
    const TextCase table[] = {
        {"\0"s, "\\u0000"},
        {"\x01\x08\x0b\x0c\x0e\x1b\x1f", "\\u0001\\u0008\\u000b\\u000c\\u000e\\u001b\\u001f"},
        {"\t\n\r", "\t\n\r"},
        {"\x7f", "\x7f"},
        {"\xef\xbf\xbe|\xef\xbf\xbf", "\\ufffe|\\uffff"},
        {"\xef\xbf\xbd \xef\xbf\xbc \xee\x80\x80", "\xef\xbf\xbd \xef\xbf\xbc \xee\x80\x80"},
        {"\xef\xbf", "\xef\xbf"},
        {"ok: \xf0\x9f\x8e\x89 <&>", "ok: \xf0\x9f\x8e\x89 <&>"},
    };
    for (const auto& c : table) EXPECT_EQ(xml_safe_text(c.in), c.want) << "input: " << c.in;
}

TEST(XmlAttribute, EscapesMarkupAndKeepsWhitespace) {
    // A parser turns raw tabs and line breaks in an attribute into spaces, so they are written as
    // references. Input is taken as plain text, hence "&amp;" is escaped once more.
    const TextCase table[] = {
        {"golden_list_empty", "golden_list_empty"},
        {"integration", "integration"},
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"&amp;", "&amp;amp;"},
        {"line\none\ttab\rcr", "line&#xA;one&#x9;tab&#xD;cr"},
        {"\x1b\0"s, "\\u001b\\u0000"},
        {"h\xc3\xa9", "h\xc3\xa9"},
    };
    for (const auto& c : table) EXPECT_EQ(xml_attribute(c.in), c.want) << "input: " << c.in;
}



// Text that crosses every boundary the streaming pieces keep state for:
// multibyte sequences, ill-formed ones, "]]>", "<?", line breaks, controls
// and U+FFFE, repeated past a 64 KiB piece.
std::string awkward_stream() {
    const std::string unit = "a\xc3\xa9]]>b<?c\r\n\xe2\x9c\x93\xf0\x9f\x98\x80\xff\xc3(\xe0\x80"
                             "\x1b\x7f\"\\\xef\xbf\xbe]]]><<?\xf4\x8f\xbf\xbf\xed\xa0\x80x\n"s;
    // Growing to at least 128 KiB and adding two bytes makes even the 64 KiB piece size need three
    // feeds.
    std::string text;
    while (text.size() < (1u << 17)) text += unit;
    return text + "\xe2\x9c"; // ends inside a sequence
}

// Feeds the bytes in pieces, then finishes once. The piece size must not be zero, or the loop
// would not advance. Empty input causes no feed at all, so finish alone has to produce the
// complete result, such as an empty CDATA section.
template <typename Stream>
std::string streamed(std::string_view bytes, std::size_t piece) {
    Stream stream;
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) stream.feed(bytes.substr(at, piece), out);
    stream.finish(out);
    return out;
}

TEST(Streaming, PiecesGiveTheWholeBufferResult) {
    const std::string inputs[] = {awkward_stream(), "", "]]>", "<?", "\n", "\xe2\x9c\x93", "\xf0\x9f\x98",
                                  "]]\n>", "x\n"};
    const std::size_t pieces[] = {1, 2, 3, 64 * 1024};
    for (const std::string& in : inputs) {
        // The streams take raw bytes and must repair ill-formed UTF-8 on the way, so the expected
        // value applies the whole-buffer function to the already repaired text.
        const std::string lossy = runner::utf8_lossy(in);
        for (const std::size_t piece : pieces) {
            EXPECT_EQ(streamed<runner::CdataStream>(in, piece), cdata(lossy)) << piece << ": " << in.substr(0, 40);
            EXPECT_EQ(streamed<runner::JsonTextStream>(in, piece), json_escape(lossy))
                << piece << ": " << in.substr(0, 40);
            runner::Utf8LossyDecoder decoder;
            std::string decoded;
            for (std::size_t at = 0; at < in.size(); at += piece) decoder.feed(std::string_view(in).substr(at, piece), decoded);
            decoder.finish(decoded);
            EXPECT_EQ(decoded, lossy) << piece;
        }
    }
}

} // namespace
