// Which cases take part and in which order. Selection keeps the table's order;
// only a seed reorders, and the same seed always gives the same order.
#include "runner/selection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

namespace runner {
namespace {

// Without `exact` a filter matches anywhere in the name, and an empty filter matches every name.
bool matches(std::string_view name, const std::string& filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// False for an empty list, which is why select_cases() tests for an empty filter list first:
// otherwise a run without filters would select nothing.
bool any_matches(std::string_view name, const std::vector<std::string>& filters, bool exact) {
    return std::any_of(filters.begin(), filters.end(),
                       [&](const std::string& f) { return matches(name, f, exact); });
}

// Shifts fix the byte order, so the hashed bytes, and with them the shuffled order, do not depend
// on the machine's endianness.
void append_le64(std::string& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t hash_bytes(const std::string& bytes) {
    return siphash(0, 0,
                   std::span<const unsigned char>(
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                   1, 3);
}

// `b` must lie between 1 and 63, since a shift by 64 would be undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    // The word goes into v3 before the rounds and into v0 after them; changing that order changes
    // every hash.
    void compress(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int r = 0; r < rounds; ++r) round();
        v0 ^= m;
    }
};

} // namespace

// A case needs one matching filter, if there are any, and no matching skip filter, so skipping
// wins when both match.
Selection select_cases(CaseTable table, const RunOptions& options) {
    Selection selection;
    for (const CaseDescriptor* desc : table) {
        if (!options.filters.empty() && !any_matches(desc->name, options.filters, options.exact))
            continue;
        if (!options.skip.empty() && any_matches(desc->name, options.skip, options.exact)) continue;
        if (options.exclude_should_panic && desc->expected_failure != ExpectedFailure::none)
            continue;
        bool ignored = desc->ignored;
        switch (options.run_ignored) {
        case RunIgnored::no: break;
        case RunIgnored::yes: ignored = false; break;
        // Keeps just the cases marked ignored and clears the mark, so that they run.
        case RunIgnored::only:
            if (!ignored) continue;
            ignored = false;
            break;
        }
        selection.cases.push_back({desc, ignored});
    }
    // Counts cases dropped for any of the reasons above: 10 in the table and 7 selected give 3.
    selection.filtered_out = table.size() - selection.cases.size();
    return selection;
}

// A given seed wins even when shuffling was not switched on.
std::optional<std::uint64_t> shuffle_seed(const RunOptions& options) {
    if (options.shuffle_seed) return options.shuffle_seed;
    if (!options.shuffle) return std::nullopt;
    // Nanoseconds since the epoch, wrapped into 64 bits (the cast keeps them modulo 2^64).
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(since_epoch.count());
}

// The number of cases and their names are hashed into `extra`, so the order depends on the
// selection as well as the seed.
void shuffle_cases(std::vector<SelectedCase>& cases, std::uint64_t seed) {
    const std::uint64_t n = cases.size();
    std::string bytes;
    append_le64(bytes, n);
    for (const SelectedCase& c : cases) {
        append_le64(bytes, 0);
        bytes.append(c.desc->name);
        // Ends each name with a byte that UTF-8 text never contains, so "ab", "c" and "a", "bc"
        // hash differently.
        bytes += '\xFF';
    }
    const std::uint64_t extra = hash_bytes(bytes);

    std::uint64_t state = seed;
    for (std::uint64_t i = 0; i < n; ++i) {
        bytes.clear();
        append_le64(bytes, state);
        append_le64(bytes, extra);
        state = hash_bytes(bytes);
        // Picks from the places not yet settled, i to n - 1; n - i is at least 1 here. With n = 5,
        // i = 2 and state = 10, j is 2 + 10 % 3 = 3.
        const std::uint64_t j = i + state % (n - i);
        std::swap(cases[i], cases[j]);
    }
}

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data,
                      int c_rounds, int d_rounds) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
               k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    // Whole 8-byte words only: 20 bytes give 16 here and leave 4 for the last block. That block is
    // compressed even when no bytes remain.
    const std::size_t full = data.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= std::uint64_t(data[i + b]) << (8 * b);
        s.compress(m, c_rounds);
    }
    // The last block: the remaining bytes, with the length's low byte on top.
    std::uint64_t last = std::uint64_t(data.size() & 0xFF) << 56;
    for (std::size_t b = 0; full + b < data.size(); ++b)
        last |= std::uint64_t(data[full + b]) << (8 * b);
    s.compress(last, c_rounds);
    s.v2 ^= 0xFF;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace runner
