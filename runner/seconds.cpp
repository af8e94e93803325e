/*
 * Turns decimal text into whole nanoseconds with integer arithmetic alone, so no floating-point
 * rounding enters. The text is split at the first point and checked for digits, then the two parts
 * are summed separately and joined under a last range test.
 */
#include "runner/seconds.h"

#include <cstdint>
#include <limits>

namespace runner {

std::variant<std::chrono::nanoseconds, SecondsError> parse_seconds(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    const auto all_digits = [](std::string_view part) {
        for (char c : part)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction) ||
        (point != std::string_view::npos && fraction.empty()))
        return SecondsError::malformed;
    // Counted without overflow.
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t seconds = 0;
    for (char c : whole) {
        // Tested before multiplying, so the product cannot overflow. The limit is 9223372036 whole
        // seconds: after 922337203 a digit 6 passes and a 7 is too large.
        if (seconds > (max / 1'000'000'000 - (c - '0')) / 10) return SecondsError::too_large;
        seconds = seconds * 10 + (c - '0');
    }
    std::int64_t nanos = 0;
    std::int64_t scale = 100'000'000;
    bool rest = false;
    for (char c : fraction) {
        if (scale > 0) nanos += (c - '0') * scale;
        else rest = rest || c != '0';
        scale /= 10;
    }
    // Can carry into a full second: "0.9999999999" gives 999999999 + 1 nanoseconds, which the sum
    // below absorbs.
    if (rest) ++nanos;
    if (seconds > (max - nanos) / 1'000'000'000) return SecondsError::too_large;
    const std::int64_t total = seconds * 1'000'000'000 + nanos;
    if (total == 0) return SecondsError::malformed;
    return std::chrono::nanoseconds(total);
}

} // namespace runner
