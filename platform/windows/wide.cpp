/*
 * Converts text between UTF-8 and UTF-16 through the Win32 API and fetches system messages as
 * UTF-8. Both directions run the same loop: pick a piece, ask for its converted length, grow the
 * output, convert into the new tail and drop the consumed input. The strict conversion looks for
 * lone surrogates first and then reuses the lossy one, which system messages also go through.
 */
#include "platform/windows/wide.h"

#include <climits>

namespace platform::win {

namespace {

bool has_unpaired_surrogate(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // D83D DE00 is skipped as a pair, while D83D at the end of the text is unpaired.
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) return true;
    }
    return false;
}

// The conversion functions take int lengths; longer texts go in pieces that
// never split a character.
constexpr std::size_t piece = INT_MAX / 4;

} // namespace

std::wstring widen(std::string_view utf8) {
    std::wstring out;
    while (!utf8.empty()) {
        std::size_t n = utf8.size();
        if (n > piece) {
            n = piece;
            while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
        }
        const int len = static_cast<int>(n);
        // A null output of size 0 only asks for the length.
        const int need = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(need));
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data() + at, need);
        utf8.remove_prefix(n);
    }
    return out;
}

std::string narrow_lossy(std::wstring_view wide) {
    std::string out;
    while (!wide.empty()) {
        std::size_t n = wide.size();
        if (n > piece) {
            n = piece;
            // A high surrogate at the cut waits for the next piece; converted apart, the two
            // halves would each become U+FFFD.
            if (wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
        }
        const int len = static_cast<int>(n);
        const int need = WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(need));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data() + at, need, nullptr, nullptr);
        wide.remove_prefix(n);
    }
    return out;
}

std::optional<std::string> narrow(std::wstring_view wide) {
    // Checked here rather than with WC_ERR_INVALID_CHARS, which not every
    // implementation of the API honours.
    if (has_unpaired_surrogate(wide)) return std::nullopt;
    return narrow_lossy(wide);
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores the address of its own allocation in buffer, hence
    // the cast. IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are passed.
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (len == 0 || buffer == nullptr) return "Unknown error";
    std::wstring_view text(buffer, len);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.remove_suffix(1);
    std::string result = narrow_lossy(text);
    // text points into buffer, so this has to follow the conversion.
    LocalFree(buffer);
    return result;
}

} // namespace platform::win
