// Case selection, the shuffle and the SipHash under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "runner/listing.h"
#include "runner/selection.h"
#include "selftest/common/sample_cases.h"

namespace {

using runner::CaseDescriptor;
using runner::RunOptions;

// The sample table's names, in table order.
const std::vector<std::string> sample_names = selftest::sample_names();

// Owns the descriptors and a parallel list of pointers to them. Moving a Table hands over the
// vector's storage, so the pointers stay right; a copied Table would still point into the one it
// was copied from.
struct Table {
    std::vector<CaseDescriptor> descriptors;
    std::vector<const CaseDescriptor*> pointers;
    explicit Table(std::vector<CaseDescriptor> d) : descriptors(std::move(d)) {
        // Walks the member, since the parameter has already been moved from, and by reference, so
        // that each address is that of the stored element. The vector must not grow afterwards:
        // reallocation would leave every pointer dangling.
        for (const auto& desc : descriptors) pointers.push_back(&desc);
    }
    // The descriptors stay in this Table, so it must outlive the view and whatever selection is
    // made from it.
    runner::CaseTable view() const { return runner::CaseTable(pointers); }
};

Table sample_table() {
    std::vector<CaseDescriptor> d;
    // The views are taken from sample_names, which lives as long as the program, so they never
    // outlast the text they refer to.
    for (std::string_view name : sample_names) {
        CaseDescriptor desc;
        desc.name = name;
        desc.kind = runner::CaseKind::integration;
        d.push_back(desc);
    }
    return Table(std::move(d));
}

// A small table with the marks the suite itself never uses.
Table marked_table() {
    // Four default descriptors. Each line below sets only what differs, so d_plain stands for a
    // case with no marks at all.
    std::vector<CaseDescriptor> d(4);
    d[0].name = "a_ignored";
    d[0].ignored = true;
    d[1].name = "b_xfail";
    d[1].expected_failure = runner::ExpectedFailure::any;
    d[2].name = "c_xfail_message";
    // The second kind of expected failure, which also carries a message. With b_xfail it lets a
    // test show that both kinds are treated alike by selection.
    d[2].expected_failure = runner::ExpectedFailure::with_message;
    d[2].expected_message = "boom";
    d[3].name = "d_plain";
    return Table(std::move(d));
}

// "name" per selected case, "name(ignored)" when it keeps the mark, then "/N" filtered out.
std::string describe(const runner::Selection& s) {
    // An empty selection leaves out empty, so the result begins with the space before the slash:
    // nothing selected out of 14 gives " /14".
    std::string out;
    for (const auto& c : s.cases)
        out += std::string(out.empty() ? "" : " ") + std::string(c.desc->name) +
               (c.ignored ? "(ignored)" : "");
    return out + " /" + std::to_string(s.filtered_out);
}

// One selection run: the options to set and the text describe() must return. In each row the
// selected cases and the filtered-out count add up to the 14 cases of the table.
struct SelectRow {
    std::vector<std::string> filters;
    std::vector<std::string> skip;
    // Applies to filters and skip alike: whole-name comparison when true, substring search when
    // false.
    bool exact;
    runner::RunIgnored ignored;
    std::string expected;
};

using runner::RunIgnored;

TEST(SelectCases, SampleTable) {
    const std::string all =
        "fork_invalid_src_id_rejected fork_no_context_exits_1 golden_clear_psyche_none "
        "golden_context_save golden_list_empty golden_list_psyches_empty "
        "golden_psyche_download_exists golden_psyche_download_none golden_pulse_wait_too_short "
        "golden_unknown_cmd pick_spec_one_offline_agent_emits_auto "
        "pick_spec_resolve_invalid_id_returns_error "
        "pick_spec_three_offline_agents_emits_pick_sorted_by_recency "
        "pick_spec_zero_agents_emits_prompt_new";
    // No filters, or one empty filter, selects everything. Skip wins over a filter: "golden"
    // matches eight names, "download" takes two of them away, which leaves six and 14 - 6 = 8
    // filtered out. With exact set, "golden_list" selects nothing because no case has precisely
    // that name. The sample table has no ignored case, so RunIgnored::only leaves nothing and
    // RunIgnored::yes changes nothing.
    const std::vector<SelectRow> rows = {
        {{}, {}, false, RunIgnored::no, all + " /0"},
        {{""}, {}, false, RunIgnored::no, all + " /0"},
        {{"golden_list"}, {}, false, RunIgnored::no, "golden_list_empty golden_list_psyches_empty /12"},
        {{"golden_list"}, {}, true, RunIgnored::no, " /14"},
        {{"golden_list_empty"}, {}, true, RunIgnored::no, "golden_list_empty /13"},
        {{"golden"},
         {"download"},
         false,
         RunIgnored::no,
         "golden_clear_psyche_none golden_context_save golden_list_empty "
         "golden_list_psyches_empty golden_pulse_wait_too_short golden_unknown_cmd /8"},
        // Union of several filters, in table order; a repeated filter selects once.
        {{"zero_agents", "fork_"},
         {},
         false,
         RunIgnored::no,
         "fork_invalid_src_id_rejected fork_no_context_exits_1 "
         "pick_spec_zero_agents_emits_prompt_new /11"},
        {{"fork", "fork"},
         {},
         false,
         RunIgnored::no,
         "fork_invalid_src_id_rejected fork_no_context_exits_1 /12"},
        // Case-sensitive, byte-wise.
        {{"GOLDEN"}, {}, false, RunIgnored::no, " /14"},
        {{"nonexistent"}, {}, false, RunIgnored::no, " /14"},
        // --exact applies to skip filters too.
        {{}, {"golden"}, true, RunIgnored::no, all + " /0"},
        {{"fork"}, {"fork_no_context_exits_1"}, true, RunIgnored::no, " /14"},
        {{"fork"}, {"fork_no_context_exits_1"}, false, RunIgnored::no, "fork_invalid_src_id_rejected /13"},
        {{}, {"_"}, false, RunIgnored::no, " /14"},
        {{}, {}, false, RunIgnored::only, " /14"},
        {{}, {}, false, RunIgnored::yes, all + " /0"},
    };
    const Table table = sample_table();
    for (const SelectRow& row : rows) {
        // Fresh options for each row, so no setting carries over from the row before.
        RunOptions options;
        options.filters = row.filters;
        options.skip = row.skip;
        options.exact = row.exact;
        options.run_ignored = row.ignored;
        EXPECT_EQ(describe(runner::select_cases(table.view(), options)), row.expected)
            << "filters " << row.filters.size() << ", skip " << row.skip.size();
    }
}

// Covers how the three RunIgnored modes treat the mark. With no, the marked case is still selected
// and keeps its mark; with yes, it is selected with the mark cleared; with only, it is the sole
// case left, also with the mark cleared.
TEST(SelectCases, IgnoredModesAndExpectedFailures) {
    struct Row {
        bool exclude_xfail;
        RunIgnored ignored;
        std::vector<std::string> filters;
        std::string expected;
    };
    // Excluding expected failures drops both kinds, hence two filtered out. Name filters and modes
    // combine: "d_" matches only d_plain, which is not ignored, so under RunIgnored::only all four
    // cases are filtered out.
    const std::vector<Row> rows = {
        {false, RunIgnored::no, {}, "a_ignored(ignored) b_xfail c_xfail_message d_plain /0"},
        {false, RunIgnored::yes, {}, "a_ignored b_xfail c_xfail_message d_plain /0"},
        {false, RunIgnored::only, {}, "a_ignored /3"},
        {true, RunIgnored::no, {}, "a_ignored(ignored) d_plain /2"},
        {true, RunIgnored::only, {}, "a_ignored /3"},
        {false, RunIgnored::only, {"d_"}, " /4"},
        {false, RunIgnored::no, {"_"}, "a_ignored(ignored) b_xfail c_xfail_message d_plain /0"},
    };
    const Table table = marked_table();
    for (const Row& row : rows) {
        RunOptions options;
        options.exclude_should_panic = row.exclude_xfail;
        options.run_ignored = row.ignored;
        options.filters = row.filters;
        EXPECT_EQ(describe(runner::select_cases(table.view(), options)), row.expected);
    }
}

// With no cases there is nothing to filter out either, so the count is zero and not an error.
TEST(SelectCases, EmptyTable) {
    EXPECT_EQ(describe(runner::select_cases(runner::CaseTable(), RunOptions{})), " /0");
}

TEST(ShuffleSeed, GivenSeedElseClockWhenShufflingElseNone) {
    RunOptions options;
    EXPECT_EQ(runner::shuffle_seed(options), std::nullopt);
    // A given seed is returned even though shuffle is still off, and turning shuffle on below must
    // not replace it.
    options.shuffle_seed = 7;
    EXPECT_EQ(runner::shuffle_seed(options), 7u);
    options.shuffle = true;
    EXPECT_EQ(runner::shuffle_seed(options), 7u);
    // Shuffling is still on but no seed is given now, the one combination here in which a seed is
    // drawn from the clock.
    options.shuffle_seed.reset();
    const auto drawn = runner::shuffle_seed(options);
    // Stops the test here when there is no value, since the dereference below would then be
    // undefined.
    ASSERT_TRUE(drawn.has_value());
    // Nanoseconds since 1970: well past 2020-01-01 (1.5e18 ns) for years to come.
    EXPECT_GT(*drawn, 1'577'836'800'000'000'000u);
}

// Puts the message first and lets the key default to zero, so the callers below stay short. The
// order differs from runner::siphash, which takes the key first.
std::uint64_t sip(std::span<const unsigned char> data, int c, int d,
                  std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
    return runner::siphash(k0, k1, data, c, d);
}

// The reference test vectors of SipHash-2-4: key 00 01 .. 0f, message i bytes 00 01 .. i-1.
TEST(SipHash, ReferenceVectors24) {
    // Entry i belongs to a message of i bytes. Lengths 0 to 15 cover the empty message, a partial
    // word, exactly one 8-byte word at i = 8, and one word with a tail of seven bytes at i = 15.
    const std::uint64_t expected[] = {
        0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
        0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
        0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
        0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    };
    // The key bytes 00 to 0f read as two little-endian words, so byte 00 is the lowest byte of k0
    // and byte 08 the lowest of k1.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::vector<unsigned char> message;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // Hashes before the byte is appended: at i = 0 the message is empty, at i = 3 it holds 00
        // 01 02. Swapping the two steps would shift every vector by one.
        EXPECT_EQ(sip(message, 2, 4, k0, k1), expected[i]) << "length " << i;
        message.push_back(static_cast<unsigned char>(i));
    }
}

// SipHash-1-3 with the zero key, as the shuffle uses it; values from an independent implementation.
TEST(SipHash, ZeroKey13) {
    // Takes ints so that character literals can be listed directly. The vector it returns lives
    // until the end of the full expression, long enough for the span that sip() makes of it.
    auto bytes = [](std::initializer_list<int> list) {
        std::vector<unsigned char> v;
        for (int b : list) v.push_back(static_cast<unsigned char>(b));
        return v;
    };
    std::vector<unsigned char> counting;
    for (int i = 0; i < 16; ++i) counting.push_back(static_cast<unsigned char>(i));
    // The parentheses matter: they give 64 bytes of 0xFF, while braces would give a vector of just
    // two bytes.
    const std::vector<unsigned char> ff(64, 0xFF);
    EXPECT_EQ(sip(bytes({'a'}), 1, 3), 0x407448d2b89b1813ULL);
    EXPECT_EQ(sip(bytes({'a', 'b', 'c'}), 1, 3), 0xc03bc3a0042630f2ULL);
    // Message lengths on either side of the word boundary: 8 bytes fill one word, 15 leave a tail
    // of seven, 16 fill two words, and the 64 bytes of ff fill eight.
    EXPECT_EQ(sip(std::span(counting).first(8), 1, 3), 0xead411e67ebe2eeaULL);
    EXPECT_EQ(sip(std::span(counting).first(15), 1, 3), 0xf30eb725bb91c9eaULL);
    EXPECT_EQ(sip(counting, 1, 3), 0x8972188433a5c5b7ULL);
    EXPECT_EQ(sip(ff, 1, 3), 0xb48c6189ea9d952dULL);
    // The defaults are the shuffle's rounds.
    EXPECT_EQ(runner::siphash(0, 0, counting), 0x8972188433a5c5b7ULL);
}

// Selects the whole table by hand, unmarked and in table order, so the shuffle tests don't depend
// on select_cases. The entries point into the table, which must outlive them.
std::vector<runner::SelectedCase> selected(const Table& table) {
    std::vector<runner::SelectedCase> cases;
    for (const auto* desc : table.pointers) cases.push_back({desc, false});
    return cases;
}

// Turns each case back into its index in sample_names, so an order can be compared as plain
// numbers. This relies on the names being distinct; a name not found there would give the size of
// the list.
std::vector<std::size_t> order_of(const std::vector<runner::SelectedCase>& cases) {
    std::vector<std::size_t> order;
    for (const auto& c : cases)
        order.push_back(static_cast<std::size_t>(
            std::find(sample_names.begin(), sample_names.end(), c.desc->name) - sample_names.begin()));
    return order;
}

// Recorded orders (indices into the table) for fixed seeds; checked against an
// independent implementation of the same algorithm.
TEST(ShuffleCases, FixedSeedsGiveRecordedOrders) {
    struct Row {
        std::uint64_t seed;
        std::vector<std::size_t> order;
    };
    // Each row lists which table index ends up at each position: seed 0 puts case 1,
    // fork_no_context_exits_1, first and case 2 second. The last row takes the largest seed the
    // type can hold.
    const std::vector<Row> rows = {
        {0, {1, 2, 6, 13, 9, 5, 8, 7, 4, 3, 0, 10, 11, 12}},
        {1, {4, 7, 11, 1, 3, 2, 13, 0, 12, 5, 9, 8, 10, 6}},
        {42, {7, 5, 10, 1, 13, 0, 11, 9, 12, 3, 8, 6, 4, 2}},
        {UINT64_MAX, {3, 7, 5, 1, 8, 0, 12, 2, 10, 4, 13, 9, 6, 11}},
    };
    const Table table = sample_table();
    for (const Row& row : rows) {
        // The shuffle works in place, so every seed needs a new selection in table order;
        // shuffling an already shuffled one would give another order.
        auto cases = selected(table);
        runner::shuffle_cases(cases, row.seed);
        EXPECT_EQ(order_of(cases), row.order) << "seed " << row.seed;
        // Stable: the same seed and cases give the same order again.
        auto again = selected(table);
        runner::shuffle_cases(again, row.seed);
        EXPECT_EQ(order_of(again), row.order);
    }
}

TEST(ShuffleCases, IsAPermutationKeepingMarks) {
    const Table table = sample_table();
    // The last seed needs more than 32 bits.
    for (std::uint64_t seed : {2ull, 3ull, 1000ull, 0x123456789abcdefull}) {
        auto cases = selected(table);
        cases[4].ignored = true; // golden_list_empty
        runner::shuffle_cases(cases, seed);
        auto order = order_of(cases);
        // Once sorted, the indices of a true permutation read 0, 1, 2 and so on. A case that
        // appeared twice would give two equal neighbours, and at least one of them would differ
        // from its position.
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
        // The mark was set at position 4 before the shuffle. It has to travel with its descriptor,
        // so it is looked for by name and not by position.
        for (const auto& c : cases) EXPECT_EQ(c.ignored, c.desc->name == "golden_list_empty");
    }
}

TEST(ShuffleCases, SmallSelections) {
    const Table table = sample_table();
    std::vector<runner::SelectedCase> none;
    runner::shuffle_cases(none, 5);
    EXPECT_TRUE(none.empty());
    std::vector<runner::SelectedCase> one{{table.pointers[4], false}};
    runner::shuffle_cases(one, 5);
    EXPECT_EQ(one[0].desc->name, "golden_list_empty");
    // Two cases with seed 0 (recorded).
    std::vector<runner::SelectedCase> two{{table.pointers[4], false}, {table.pointers[5], false}};
    // Seed 0 swaps this pair, so the result can be told from a shuffle that does nothing.
    runner::shuffle_cases(two, 0);
    EXPECT_EQ(two[0].desc->name, "golden_list_psyches_empty");
    EXPECT_EQ(two[1].desc->name, "golden_list_empty");
}

// Records the discovery calls and the log lines in one sequence.
class RecordingWriter : public runner::ReportWriter {
public:
    // Not owned. The test passes the same string to its log callback, which is how calls and log
    // lines end up interleaved in the order they happen; the string must outlive the writer.
    std::string* events;
    explicit RecordingWriter(std::string* e) : events(e) {}
    void discovery_start() override { *events += "start\n"; }
    void case_discovered(const CaseDescriptor& desc, bool ignored, std::string_view type) override {
        *events += std::string(type) + " " + std::string(desc.name) + (ignored ? " ignored" : "") + "\n";
    }
    void discovery_finish(std::size_t tests, std::size_t benchmarks, std::size_t ignored) override {
        *events += "finish " + std::to_string(tests) + " " + std::to_string(benchmarks) + " " +
                   std::to_string(ignored) + "\n";
    }
    // Recorded so that a listing which began a run would no longer match the expected text.
    void run_start(std::size_t, std::optional<std::uint64_t>) override { *events += "run_start\n"; }
    // The remaining callbacks leave no trace in events, so these tests say nothing about whether
    // they are called.
    void case_start(const CaseDescriptor&) override {}
    void case_timeout(const CaseDescriptor&) override {}
    void case_outcome(const CaseDescriptor&, const runner::CaseOutcome&, std::optional<runner::Duration>,
                      std::string_view, const runner::RunSummary&) override {}
    bool run_finish(const runner::RunSummary&, runner::Duration) override { return true; }
};

TEST(ListCases, WritesEachSelectedCaseAndTheCounts) {
    const Table table = marked_table();
    std::string events;
    RecordingWriter writer(&events);
    // The selection is a temporary, but its cases point into the named table, which is still alive
    // during the call.
    runner::list_cases(runner::select_cases(table.view(), RunOptions{}), writer,
                       [&](std::string_view line) { events += "log: " + std::string(line); });
    // For each case the log line comes before the writer's call and brings its own newline, as the
    // recorder adds none. The log line doesn't show the ignored mark. In the totals, a_ignored
    // counts both among the 4 tests and as the 1 ignored.
    EXPECT_EQ(events,
              "start\n"
              "log: test a_ignored\ntest a_ignored ignored\n"
              "log: test b_xfail\ntest b_xfail\n"
              "log: test c_xfail_message\ntest c_xfail_message\n"
              "log: test d_plain\ntest d_plain\n"
              "finish 4 0 1\n");
}

TEST(ListCases, EmptySelectionWithoutLog) {
    std::string events;
    RecordingWriter writer(&events);
    // The log argument may be left out. The start and finish calls are still made for an empty
    // selection, so a writer always sees a complete listing.
    runner::list_cases(runner::Selection{}, writer);
    EXPECT_EQ(events, "start\nfinish 0 0 0\n");
}

} // namespace
