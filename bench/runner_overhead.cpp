// What the runner itself costs per case: a synthetic table of cases that do
// nothing, run through the run loop with capture on, serially and on two
// workers, with the pretty and the terse report (the report bytes are
// formatted as usual and then dropped). The per_case counter is the run's
// wall time divided by the number of cases.
//
// bare_threads is the floor under it: every case runs on a thread of its
// own, so a run cannot cost less than starting and joining that many empty
// threads, one at a time or two at a time.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runner/capture.h"
#include "runner/case.h"
#include "runner/options.h"
#include "runner/report.h"
#include "runner/report_formats.h"
#include "runner/run_loop.h"

namespace {

void nothing() {}

// A table of `count` cases named like the suite's, in ascending byte order.
class SyntheticTable {
public:
    explicit SyntheticTable(std::size_t count) {
        names_.reserve(count);
        descs_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::string digits = std::to_string(i);
            names_.push_back("synthetic_case_" + std::string(6 - digits.size(), '0') + digits);
        }
        for (const std::string& name : names_) {
            runner::CaseDescriptor desc;
            desc.name = name;
            desc.source_file = "bench/runner_overhead.cpp";
            desc.kind = runner::CaseKind::integration;
            desc.adapter = &runner::adapt<nothing>;
            descs_.push_back(desc);
        }
        for (const runner::CaseDescriptor& desc : descs_) table_.push_back(&desc);
    }
    runner::CaseTable table() const { return table_; }

private:
    std::vector<std::string> names_;
    std::vector<runner::CaseDescriptor> descs_;
    std::vector<const runner::CaseDescriptor*> table_;
};

// Standard output stands in for a file or /dev/null: the bytes are counted and dropped.
class NullOutput : public runner::Output {
public:
    void write(std::string_view bytes) override { written += bytes.size(); }
    std::size_t written = 0;
};

enum Format { pretty, terse, pretty_show_output };

void run_table(benchmark::State& state, Format format) {
    const auto cases = static_cast<std::size_t>(state.range(0));
    const auto workers = static_cast<std::size_t>(state.range(1));
    const SyntheticTable synthetic(cases);
    runner::RunOptions options;
    options.test_threads = workers;
    options.show_output = format == pretty_show_output;
    options.format = format == terse ? runner::OutputFormat::terse : runner::OutputFormat::pretty;
    const runner::CaptureInstall capture;
    NullOutput out;
    for (auto _ : state) {
        // A writer per run, as each run of the program has its own.
        std::unique_ptr<runner::ReportWriter> writer =
            format == terse ? runner::make_terse_writer(out, false, workers > 1, false)
                            : runner::make_pretty_writer(out, false, workers > 1, std::nullopt,
                                                         options.show_output);
        const bool ok = runner::run_cases(synthetic.table(), options, *writer, nullptr);
        if (!ok) state.SkipWithError("a synthetic case failed");
    }
    state.counters["per_case"] = benchmark::Counter(
        static_cast<double>(cases), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(out.written);
}

void bare_threads(benchmark::State& state) {
    const auto cases = static_cast<std::size_t>(state.range(0));
    const auto workers = static_cast<std::size_t>(state.range(1));
    for (auto _ : state) {
        std::vector<std::thread> running;
        for (std::size_t started = 0; started < cases;) {
            for (; running.size() < workers && started < cases; ++started)
                running.emplace_back([] { benchmark::ClobberMemory(); });
            for (std::thread& t : running) t.join();
            running.clear();
        }
    }
    state.counters["per_case"] = benchmark::Counter(
        static_cast<double>(cases), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void table_args(benchmark::internal::Benchmark* b) {
    for (int workers : {1, 2})
        for (int cases : {1000, 10000}) b->Args({cases, workers});
    b->ArgNames({"cases", "workers"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(bare_threads)->Apply(table_args);
BENCHMARK_CAPTURE(run_table, pretty, pretty)->Apply(table_args);
BENCHMARK_CAPTURE(run_table, terse, terse)->Apply(table_args);
BENCHMARK_CAPTURE(run_table, pretty_show_output, pretty_show_output)->Apply(table_args);

BENCHMARK_MAIN();
