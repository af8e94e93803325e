#pragma once
#include <string>
#include <string_view>

namespace runner {

// Decodes bytes as UTF-8, replacing each ill-formed sequence by U+FFFD the
// way the Unicode Standard recommends (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

// utf8_lossy for bytes handed over in pieces: the result is the same as for
// the whole. A sequence cut by the end of a piece waits for the next one.
class Utf8LossyDecoder {
public:
    // Appends the decoded text of every sequence complete so far.
    void feed(std::string_view bytes, std::string& out);
    // The end of the bytes: an unfinished sequence is ill-formed.
    void finish(std::string& out);

private:
    std::string pending_; // an unfinished sequence, at most 3 bytes
};

bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the well-formed sequence at the start of a non-empty s, or 0
// with the length of its maximal ill-formed subpart (at least 1) in bad_len.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad_len) noexcept;

} // namespace runner
