#include "runner/utf8.h"

#include <algorithm>

namespace runner {
namespace {

// Length of the well-formed sequence at the start of s, or 0 with the length
// of its maximal subpart in bad_len (at least 1).
std::size_t next_sequence(std::string_view s, std::size_t& bad_len) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    bad_len = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return 0;
        const unsigned char t = b(i);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        bad_len = i + 1;
    }
    return need;
}

} // namespace

namespace {

// Decodes from the start of `bytes` and returns how many it used: all of
// them when `last`, else up to an unfinished sequence at the end.
std::size_t decode_into(std::string_view bytes, std::string& out, bool last) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy runs of ASCII quickly.
        std::size_t j = i;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
        out.append(bytes.substr(i, j - i));
        i = j;
        if (i >= bytes.size()) break;
        std::size_t bad = 0;
        const std::size_t n = next_sequence(bytes.substr(i), bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else if (!last && i + bad == bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
                   static_cast<unsigned char>(bytes[i]) <= 0xF4) {
            // Every byte so far fits a sequence the next piece may finish.
            return i;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return i;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(bytes, out, true);
    return out;
}

void Utf8LossyDecoder::feed(std::string_view bytes, std::string& out) {
    if (!pending_.empty()) {
        // Three more bytes finish or refute any unfinished sequence.
        const std::size_t had = pending_.size();
        const std::size_t take = std::min<std::size_t>(bytes.size(), 3);
        pending_.append(bytes.substr(0, take));
        const std::size_t used = decode_into(pending_, out, false);
        if (used < had) {
            // Still unfinished: every byte given went into it.
            pending_.erase(0, used);
            return;
        }
        pending_.clear();
        bytes.remove_prefix(used - had);
    }
    const std::size_t used = decode_into(bytes, out, false);
    pending_.assign(bytes.substr(used));
}

void Utf8LossyDecoder::finish(std::string& out) {
    decode_into(pending_, out, true);
    pending_.clear();
}

std::size_t utf8_sequence(std::string_view s, std::size_t& bad_len) noexcept {
    return next_sequence(s, bad_len);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = next_sequence(bytes.substr(i), bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

} // namespace runner
