/*
 * Renders text and byte strings for failure reports. Byte lists draw on one shared table of
 * decimal names, which lets text_size compute the exact length first, so that a large list can be
 * written into a buffer reserved once.
 */
#include "suite/debug.h"

namespace suite {

std::string debug_text(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10) out += hex[c >> 4];
                out += hex[c & 0xF];
                out += '}';
            } else if (c == 0xC2 && i + 1 < text.size() &&
                       static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // C1 control characters (U+0080 to U+009F).
                const auto d = static_cast<unsigned char>(text[++i]);
                out += "\\u{";
                out += hex[d >> 4];
                out += hex[d & 0xF];
                out += '}';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

namespace {
// "0" to "255", and each one's length.
struct ByteNames {
    char text[256][4];
    unsigned char size[256];
    ByteNames() {
        for (int b = 0; b < 256; ++b) {
            const std::string digits = std::to_string(b);
            // copy adds no terminator, so readers must use the stored size.
            digits.copy(text[b], digits.size());
            size[b] = static_cast<unsigned char>(digits.size());
        }
    }
};
const ByteNames& byte_names() {
    static const ByteNames names;
    return names;
}
} // namespace

std::size_t DebugBytes::text_size() const noexcept {
    const ByteNames& names = byte_names();
    // Two brackets plus ", " between neighbours: bytes 1, 20 and 255 take 2 + 4 + 6 = 12
    // characters. Must stay in step with append_text.
    std::size_t size = 2 + (bytes.empty() ? 0 : 2 * (bytes.size() - 1));
    for (const char c : bytes) size += names.size[static_cast<unsigned char>(c)];
    return size;
}

void DebugBytes::append_text(std::string& out) const {
    const ByteNames& names = byte_names();
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.append(", ", 2);
        const auto b = static_cast<unsigned char>(bytes[i]);
        out.append(names.text[b], names.size[b]);
    }
    out += ']';
}

// The view points into text_, so it must not outlive this object.
DebugBytes::operator std::string_view() const {
    if (!made_) {
        text_.reserve(text_size());
        append_text(text_);
        made_ = true;
    }
    return text_;
}

DebugBytes debug_bytes(std::string_view bytes) { return DebugBytes(bytes); }

} // namespace suite
