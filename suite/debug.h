#pragma once
// Diagnostic forms of values, as failure reports show them.
#include <cstdint>
#include <string>
#include <string_view>

namespace suite {

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_text(std::string_view text);
// Bytes as "[1, 2, 3]", with a view of the bytes themselves, so that a
// failure comparing two of them can show a diff. The list is about four
// times the size of the bytes, so it is made only when asked for: a failure
// writes it straight into its report. The view is the caller's: use the
// result within the expression that made it.
class DebugBytes {
public:
    explicit DebugBytes(std::string_view bytes) : bytes(bytes) {}
    std::string_view bytes;
    // The list's length, and the list appended to `out`.
    std::size_t text_size() const noexcept;
    void append_text(std::string& out) const;
    // The list handed to `part` in pieces of about 64 KiB.
    template <class Part>
    void write_text(Part&& part) const {
        std::string piece;
        for (std::size_t at = 0; at < bytes.size() || at == 0; at += piece_bytes) {
            piece.clear();
            DebugBytes(bytes.substr(at, piece_bytes)).append_text(piece);
            // Only the first piece opens the list and only the last closes it.
            std::string_view text(piece);
            if (at != 0) text.remove_prefix(1);
            if (at + piece_bytes < bytes.size()) text.remove_suffix(1);
            if (at != 0) part(std::string_view(", "));
            part(text);
            if (bytes.empty()) break;
        }
    }
    static constexpr std::size_t piece_bytes = 16384;
    // The list itself, made on first use.
    operator std::string_view() const;

private:
    mutable std::string text_;
    mutable bool made_ = false;
};
DebugBytes debug_bytes(std::string_view bytes);
inline std::string debug_int(std::int64_t value) { return std::to_string(value); }

} // namespace suite
