#include "runner/report_text.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <algorithm>
#include <chrono>
#include <cstdio>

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
    json_escape_into(text, out);
    return out;
}

void json_escape_into(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size();) {
        // Runs that need nothing are copied at once.
        std::size_t j = i;
        while (j < text.size()) {
            const auto c = static_cast<unsigned char>(text[j]);
            if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') break;
            ++j;
        }
        out.append(text.substr(i, j - i));
        if (j == text.size()) break;
        const auto c = static_cast<unsigned char>(text[j]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: append_u_escape(out, c);
        }
        i = j + 1;
    }
}

void JsonTextStream::feed(std::string_view bytes, std::string& out) {
    decoded_.clear();
    decoder_.feed(bytes, decoded_);
    json_escape_into(decoded_, out);
}

void JsonTextStream::finish(std::string& out) {
    decoded_.clear();
    decoder_.finish(decoded_);
    json_escape_into(decoded_, out);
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
    std::string out;
    out.reserve(utf8_text.size() + 32);
    CdataStream stream;
    stream.feed(utf8_text, out);
    stream.finish(out);
    return out;
}

// The text is cut into sections: "]]>" between its "]]" and ">", "<?"
// between "<" and "?", and at every line feed and carriage return, which
// are written as character references between the two sections. Empty
// sections between two cuts are dropped; the first and the last stay.
void CdataStream::feed(std::string_view bytes, std::string& out) {
    decoded_.clear();
    decoder_.feed(bytes, decoded_);
    // Whole sequences only, so U+FFFE and U+FFFF are never split here.
    text(xml_safe_text(decoded_), out);
}

void CdataStream::finish(std::string& out) {
    decoded_.clear();
    decoder_.finish(decoded_);
    text(xml_safe_text(decoded_), out);
    if (open_)
        out += "]]>";
    else
        out += "<![CDATA[]]>";
    open_ = false;
}

void CdataStream::text(std::string_view safe, std::string& out) {
    for (std::size_t i = 0; i < safe.size();) {
        const std::size_t special = safe.find_first_of("]><?\n\r", i);
        const std::size_t end = special == std::string_view::npos ? safe.size() : special;
        if (end > i) {
            put(safe.substr(i, end - i), out);
            brackets_ = 0;
            angle_ = false;
        }
        if (end == safe.size()) break;
        const char c = safe[end];
        if (c == '>' && brackets_ == 2) {
            cut("", out);
            put(">", out);
        } else if (c == '?' && angle_) {
            cut("", out);
            put("?", out);
        } else if (c == '\n') {
            cut("&#xA;", out);
        } else if (c == '\r') {
            // Raw in a section, a reader would turn it into a line feed, and
            // "\r\n" into two line breaks; a reference keeps it as it is.
            cut("&#xD;", out);
        } else {
            put(std::string_view(&safe[end], 1), out);
            brackets_ = c == ']' ? std::min(brackets_ + 1, 2) : 0;
            angle_ = c == '<';
            i = end + 1;
            continue;
        }
        brackets_ = 0;
        angle_ = false;
        i = end + 1;
    }
}

void CdataStream::put(std::string_view plain, std::string& out) {
    if (!open_) {
        out += "<![CDATA[";
        open_ = true;
    }
    out.append(plain);
}

void CdataStream::cut(std::string_view reference, std::string& out) {
    if (open_)
        out += "]]>";
    else if (first_)
        out += "<![CDATA[]]>";
    open_ = false;
    first_ = false;
    out.append(reference);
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

namespace runner {

std::string iso8601_utc(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(moment);
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss time(seconds - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

} // namespace runner
