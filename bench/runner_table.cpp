// The runner's whole entry over a synthetic table of cases that do nothing:
// command line, selection, run loop, capture and the report on standard
// output. The runner reads the process's own arguments, so the table's size
// comes from the environment:
//
//   BENCH_RUNNER_CASES=10000 bench_runner_table --test-threads=2 >/dev/null
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "runner/case.h"
#include "runner/runner.h"

namespace {
void nothing() {}
} // namespace

int main() {
    std::size_t count = 1000;
    if (auto value = platform::env_var("BENCH_RUNNER_CASES")) count = std::stoul(*value);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string digits = std::to_string(i);
        names.push_back("synthetic_case_" + std::string(6 - digits.size(), '0') + digits);
    }
    std::vector<runner::CaseDescriptor> descs(count);
    std::vector<const runner::CaseDescriptor*> table;
    table.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        descs[i].name = names[i];
        descs[i].source_file = "bench/runner_table.cpp";
        descs[i].kind = runner::CaseKind::integration;
        descs[i].adapter = &runner::adapt<nothing>;
        table.push_back(&descs[i]);
    }
    runner::test_main_static(table);
    return 0;
}
