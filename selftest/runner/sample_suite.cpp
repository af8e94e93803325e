// A stand-in suite for end-to-end tests of the runner: the sample table of
// selftest/common/sample_cases.h, with each case's behaviour chosen by
// environment variables instead of running a tool.
//
//   SAMPLE_FAIL=name1,name2       those cases fail via runner::raise_failure("sample failure")
//   SAMPLE_PRINT=name:text;...    those cases print text to std::cout (no line break added)
//   SAMPLE_SLEEP_MS=name:ms,...   those cases sleep that long before anything else
//   SAMPLE_BAD_UTF8=name1,...     those cases print "bad \xff\xfe end\n" (not UTF-8) to std::cout
//   SAMPLE_THROW=name1,...        those cases throw std::runtime_error("sample exception")
//
// Order inside a case: sleep, print, bad UTF-8, throw, fail. Extend freely (new variables,
// new behaviours); the table is the runner tests' own and does not follow the suite.
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "runner/case.h"
#include "runner/fail.h"
#include "runner/runner.h"
#include "selftest/common/sample_cases.h"

namespace {

// The sample's own table (selftest/common/sample_cases.h), not the suite's.
constexpr auto& cases = selftest::sample_cases;
constexpr std::size_t case_count = selftest::sample_count;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value after "name:" in a list of "name:value" items separated by `sep`.
std::optional<std::string> entry_for(std::string_view list, std::string_view name, char sep) {
    while (!list.empty()) {
        const std::size_t end = list.find(sep);
        const std::string_view item = list.substr(0, end);
        const std::size_t colon = item.find(':');
        if (colon != std::string_view::npos && item.substr(0, colon) == name)
            return std::string(item.substr(colon + 1));
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool listed(std::string_view list, std::string_view name) {
    while (true) {
        const std::size_t end = list.find(',');
        if (list.substr(0, end) == name) return true;
        if (end == std::string_view::npos) return false;
        list.remove_prefix(end + 1);
    }
}

void behave(std::string_view name) {
    if (auto ms = entry_for(env("SAMPLE_SLEEP_MS"), name, ','))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(*ms)));
    if (auto text = entry_for(env("SAMPLE_PRINT"), name, ';')) std::cout << *text << std::flush;
    if (listed(env("SAMPLE_BAD_UTF8"), name)) std::cout << "bad \xff\xfe end\n" << std::flush;
    if (listed(env("SAMPLE_THROW"), name)) throw std::runtime_error("sample exception");
    if (listed(env("SAMPLE_FAIL"), name)) runner::raise_failure("sample failure");
}

template <std::size_t I>
void sample_case() {
    behave(cases[I].name);
}

constexpr runner::CaseDescriptor describe(std::size_t i, runner::CaseResult (*adapter)()) {
    runner::CaseDescriptor d;
    d.name = cases[i].name;
    d.source_file = selftest::sample_source_file;
    d.start_line = d.end_line = cases[i].line;
    d.start_col = 4;
    d.end_col = 4 + static_cast<unsigned>(cases[i].name.size());
    d.kind = runner::CaseKind::integration;
    d.adapter = adapter;
    return d;
}

template <std::size_t... I>
constexpr auto make_descriptors(std::index_sequence<I...>) {
    return std::array<runner::CaseDescriptor, case_count>{
        describe(I, &runner::adapt<&sample_case<I>>)...};
}

constexpr auto descriptors = make_descriptors(std::make_index_sequence<case_count>{});

template <std::size_t... I>
constexpr auto make_table(std::index_sequence<I...>) {
    return std::array<const runner::CaseDescriptor*, case_count>{&descriptors[I]...};
}

constexpr auto table = make_table(std::make_index_sequence<case_count>{});

} // namespace

int main() {
    runner::test_main_static(runner::CaseTable(table));
    return 0;
}
