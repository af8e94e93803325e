#pragma once
#include <array>   // with <utility>, for the numbered list of cases the checks read
#include <cstddef>
#include <span>
#include <utility>

#include "runner/case.h"

namespace suite {
// The suite's cases, in ascending byte order of their names (tests/golden_live.cpp).
runner::CaseTable case_table();

// ---- Checks of the case table, run when tests/golden_live.cpp compiles -------
// Each finder gives the first descriptor at fault, or null. The templates below take it
// as their argument, so a failed check names that descriptor where the compiler
// shows the template's instantiation ("[with ... = (& ..._case)]").

using Descriptors = std::span<const runner::CaseDescriptor* const>;

// An entry whose name an earlier entry already has.
constexpr const runner::CaseDescriptor* first_listed_twice(Descriptors table) {
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t k = 0; k < i; ++k)
            if (table[k]->name == table[i]->name) return table[i];
    return nullptr;
}

// An entry whose name does not come after the name before it in byte order.
constexpr const runner::CaseDescriptor* first_out_of_order(Descriptors table) {
    for (std::size_t i = 1; i < table.size(); ++i)
        if (!(table[i - 1]->name < table[i]->name)) return table[i];
    return nullptr;
}

// A declared case that the table does not hold (null declarations are skipped).
constexpr const runner::CaseDescriptor* first_unlisted(Descriptors declared, Descriptors table) {
    for (const runner::CaseDescriptor* d : declared) {
        if (d == nullptr) continue;
        bool listed = false;
        for (const runner::CaseDescriptor* entry : table) listed = listed || entry == d;
        if (!listed) return d;
    }
    return nullptr;
}

template <const runner::CaseDescriptor* ListedTwice>
constexpr bool no_case_listed_twice() {
    static_assert(ListedTwice == nullptr,
                  "case table: this case (the template argument above) is listed twice; "
                  "remove one of its entries");
    return true;
}

template <const runner::CaseDescriptor* OutOfOrder>
constexpr bool cases_in_byte_order() {
    static_assert(OutOfOrder == nullptr,
                  "case table: this entry (the template argument above) is out of order; the "
                  "entries must stand in ascending byte order of the case names (as `LC_ALL=C "
                  "sort` orders them), so move it to its place");
    return true;
}

template <const runner::CaseDescriptor* Unlisted>
constexpr bool every_case_listed() {
    static_assert(Unlisted == nullptr,
                  "case table: this TC case (the template argument above) is missing from the "
                  "table at the end of tests/golden_live.cpp; add `&<name>_case,` to it at its "
                  "place in ascending byte order of the names");
    return true;
}

} // namespace suite
