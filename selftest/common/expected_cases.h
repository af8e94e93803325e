#pragma once
// The cases the suite holds, as its self-tests expect to see them listed and
// run, read from the case source file itself: every line that starts with
// `TC(name) {` is a case, at that line. Every count the self-tests expect of
// a whole run of the suite ("running N tests", "N filtered out", JSON and
// JUnit totals, how many tool runs a stress test waits for) comes from here,
// so a new case needs no edit of any self-test.
//
// In table order (ascending byte order of the names), as the suite lists and
// runs them. GOLDEN_CASE_SOURCE (set for every self-test by the build) names
// tests/golden_live.cpp.
#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace selftest {

struct ExpectedCase {
    std::string name;
    unsigned line;
};

// The case heads of the source text, sorted by name. A head is "TC(" at the
// very start of a line, the name, then ") {"; anything else is not a case.
inline std::vector<ExpectedCase> case_heads(std::string_view text) {
    std::vector<ExpectedCase> cases;
    unsigned number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        constexpr std::string_view open = "TC(", close = ") {";
        if (line.starts_with(open) && line.ends_with(close) && line.size() > open.size() + close.size())
            cases.push_back({std::string(line.substr(open.size(), line.size() - open.size() - close.size())),
                             number});
        start = end + 1;
    }
    std::sort(cases.begin(), cases.end(),
              [](const ExpectedCase& a, const ExpectedCase& b) { return a.name < b.name; });
    return cases;
}

inline std::vector<ExpectedCase> read_case_heads() {
    std::ifstream file(GOLDEN_CASE_SOURCE, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return case_heads(text);
}

// Read once, when a self-test program starts. An unreadable file gives no
// cases, which the case-table test reports naming the file.
inline const std::vector<ExpectedCase> expected_cases = read_case_heads();

// The case source file as the suite's descriptors name it.
#ifdef _WIN32
inline constexpr std::string_view case_source_file = "tests\\golden_live.cpp";
#else
inline constexpr std::string_view case_source_file = "tests/golden_live.cpp";
#endif

// How many cases a run without filters runs.
inline const std::size_t case_count = expected_cases.size();

// The names alone, in the same order.
inline const std::vector<std::string> case_names = [] {
    std::vector<std::string> names;
    for (const ExpectedCase& c : expected_cases) names.push_back(c.name);
    return names;
}();

inline std::vector<std::string> case_name_strings() { return case_names; }

} // namespace selftest
