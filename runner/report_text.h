#pragma once
// Text pieces of the machine-readable reports: JSON string escaping, the
// seconds value of a duration, and XML text for the JUnit document.
#include <chrono>
#include <string>
#include <string_view>

#include "runner/utf8.h"

namespace runner {

// Escapes UTF-8 text for a JSON string, byte by byte: quote, backslash and the
// C0 controls and DEL are escaped (\b \t \n \f \r, else \u00xx in lowercase
// hex); everything else, non-ASCII included, is copied.
std::string json_escape(std::string_view text);
// The same, appended to `out`. Byte by byte, so pieces need no state.
void json_escape_into(std::string_view text, std::string& out);

// Captured output bytes as the inside of a JSON string, handed over in
// pieces: json_escape(utf8_lossy(all bytes)), whatever the pieces.
class JsonTextStream {
public:
    void feed(std::string_view bytes, std::string& out);
    void finish(std::string& out);

private:
    Utf8LossyDecoder decoder_;
    std::string decoded_;
};

// Seconds in the shortest decimal form that reads back as the same double,
// never in exponent notation, without a decimal point for whole numbers.
std::string seconds_value(double seconds);
// Whole seconds plus nanoseconds / 1e9, written as above.
std::string seconds_value(std::chrono::nanoseconds duration);

// Spells the characters XML 1.0 cannot hold at all (C0 controls other than
// tab, line feed and carriage return; U+FFFE; U+FFFF) as visible "\u001b"-style
// text, so every document stays well-formed. Other text is copied.
std::string xml_safe_text(std::string_view utf8_text);

// Captured output (already decoded as UTF-8) as CDATA for the JUnit document,
// on a single line: after xml_safe_text, "]]>" and "<?" are split across
// sections, line feeds and carriage returns become "&#xA;" and "&#xD;"
// references between sections (so readers see them unchanged), empty
// sections between them are dropped, and the whole is wrapped in a section.
std::string cdata(std::string_view utf8_text);

// Captured output bytes as CDATA, handed over in pieces: cdata(utf8_lossy(all
// bytes)), whatever the pieces. Only what crosses a boundary is kept: an
// unfinished UTF-8 sequence, the "]" or "<" that may begin a "]]>" or "<?",
// and whether the current section has been opened.
class CdataStream {
public:
    void feed(std::string_view bytes, std::string& out);
    void finish(std::string& out);

private:
    void text(std::string_view safe, std::string& out);
    void put(std::string_view plain, std::string& out);
    void cut(std::string_view reference, std::string& out);

    Utf8LossyDecoder decoder_;
    std::string decoded_;
    bool open_ = false;        // "<![CDATA[" of the current section is written
    bool first_ = true;        // the current section is the first one
    int brackets_ = 0;         // "]" just before, up to 2
    bool angle_ = false;       // "<" just before
};

// Text as an XML attribute value between double quotes: markup characters
// become entity references; tab, line feed and carriage return character
// references (so attribute normalisation keeps them); see xml_safe_text.
std::string xml_attribute(std::string_view utf8_text);

// A moment in UTC as ISO 8601 to the second, "2026-12-17T23:57:01Z".
std::string iso8601_utc(std::chrono::system_clock::time_point moment);

} // namespace runner
