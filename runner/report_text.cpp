#include "runner/report_text.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

namespace runner {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// "\u00xx" with lowercase hex digits.
void append_u_escape(std::string& out, unsigned char c) {
    out += "\\u00";
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0xF];
}

// Bytes of U+FFFE and U+FFFF, which XML 1.0 excludes like most C0 controls.
bool is_xml_noncharacter(std::string_view s, std::size_t i) {
    return s.size() - i >= 3 && s[i] == '\xEF' && s[i + 1] == '\xBF' &&
           (s[i + 2] == '\xBE' || s[i + 2] == '\xBF');
}

bool is_xml_forbidden_control(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

} // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) append_u_escape(out, c);
            else out += ch;
        }
    }
    return out;
}

std::string seconds_value(double seconds) {
    // Fixed notation without a precision is the shortest round-trip form; the
    // smallest subnormal needs a little over 320 characters.
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    if (res.ec != std::errc{}) return "0"; // cannot happen with this buffer
    return std::string(buf, res.ptr);
}

std::string seconds_value(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    const double value = static_cast<double>(ns / 1'000'000'000) +
                         static_cast<double>(ns % 1'000'000'000) / 1e9;
    return seconds_value(value);
}

std::string xml_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_xml_forbidden_control(c)) {
            append_u_escape(out, c);
        } else if (is_xml_noncharacter(text, i)) {
            out += text[i + 2] == '\xBE' ? "\\ufffe" : "\\uffff";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string cdata(std::string_view utf8_text) {
    const std::string text = xml_safe_text(utf8_text);
    // The text is cut into sections: "]]>" between its "]]" and ">", "<?"
    // between "<" and "?", and at every line feed and carriage return, which
    // are written as character references between the two sections. Empty
    // sections between two cuts are dropped; the first and the last stay.
    std::vector<std::string> sections(1);
    std::vector<std::string_view> between; // between[k] follows sections[k]
    auto cut = [&](std::string_view ref) {
        between.push_back(ref);
        sections.emplace_back();
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = std::string_view(text).substr(i);
        if (rest.starts_with("]]>")) {
            sections.back() += "]]";
            cut("");
            sections.back() += '>';
            i += 3;
        } else if (rest.starts_with("<?")) {
            sections.back() += '<';
            cut("");
            sections.back() += '?';
            i += 2;
        } else if (rest[0] == '\n') {
            cut("&#xA;");
            i += 1;
        } else if (rest[0] == '\r') {
            // Raw in a section, a reader would turn it into a line feed, and
            // "\r\n" into two line breaks; a reference keeps it as it is.
            cut("&#xD;");
            i += 1;
        } else {
            sections.back() += rest[0];
            i += 1;
        }
    }
    std::string out;
    out.reserve(text.size() + 12 * sections.size() + 5 * between.size());
    for (std::size_t k = 0; k < sections.size(); ++k) {
        if (k > 0) out += between[k - 1];
        const bool last = k + 1 == sections.size();
        if (k == 0 || last || !sections[k].empty()) {
            out += "<![CDATA[";
            out += sections[k];
            out += "]]>";
        }
    }
    return out;
}

std::string xml_attribute(std::string_view utf8_text) {
    const std::string text = xml_safe_text(utf8_text);
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default: out += ch;
        }
    }
    return out;
}

} // namespace runner
