#pragma once
// Which cases take part, in which order.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runner/case.h"
#include "runner/options.h"

namespace runner {

struct SelectedCase {
    const CaseDescriptor* desc;
    bool ignored; // the ignored mark as selection leaves it
};

struct Selection {
    std::vector<SelectedCase> cases; // table order
    std::size_t filtered_out = 0;
};

// Filters, skip filters, the expected-failure exclusion and the ignored modes.
Selection select_cases(CaseTable table, const RunOptions& options);

// The seed to shuffle with: the given one, else the clock's nanoseconds since
// the epoch when shuffling is on, else none.
std::optional<std::uint64_t> shuffle_seed(const RunOptions& options);

// Reorders the cases reproducibly for the seed (SipHash-1-3 based).
void shuffle_cases(std::vector<SelectedCase>& cases, std::uint64_t seed);

// SipHash with a 128-bit key and the given numbers of compression and
// finalisation rounds (1 and 3 for the shuffle; 2 and 4 is standard SipHash).
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data,
                      int c_rounds = 1, int d_rounds = 3);

} // namespace runner
