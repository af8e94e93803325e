// The line diff of failure explanations on large outputs: several megabytes
// with a few changes (the usual golden mismatch), and two texts that differ
// on every line (where the cost limit bounds the search).
#include <benchmark/benchmark.h>

#include <string>

#include "suite/fixtures/diff.h"
#include "suite/fixtures/explain.h"

namespace {

std::string lines(int count, int changed_every) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (changed_every > 0 && i % changed_every == 0 ? "changed " : "line ") + std::to_string(i) +
                " of an output several megabytes long\n";
    return text;
}

void run(benchmark::State& state, const std::string& expected, const std::string& actual,
         bool explain_window = false) {
    suite::DiffOptions options;
    if (explain_window) {
        // As a failure's explanation asks for it.
        options.window_lines = suite::explain_diff_lines;
        options.window_bytes = suite::explain_diff_bytes;
    }
    options.expected_label = "golden";
    options.actual_label = "tool";
    for (auto _ : state) benchmark::DoNotOptimize(suite::unified_diff(expected, actual, options));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(expected.size() + actual.size()));
}

// About 6 MB each, four lines changed.
void FewChanges(benchmark::State& state) {
    static const std::string expected = lines(140000, 0);
    static const std::string actual = lines(140000, 35001);
    run(state, expected, actual);
}

// About 1.5 MB each, every line different.
void EveryLineChanged(benchmark::State& state) {
    static const std::string expected = lines(35000, 0);
    static const std::string actual = lines(35000, 1);
    run(state, expected, actual);
}

// The same two, and 64 MiB that differ on every line, through the
// explanation's window: the time stays bounded whatever the size.
void FewChangesExplained(benchmark::State& state) {
    static const std::string expected = lines(140000, 0);
    static const std::string actual = lines(140000, 35001);
    run(state, expected, actual, true);
}

void EveryLineChangedExplained(benchmark::State& state) {
    static const std::string expected = lines(35000, 0);
    static const std::string actual = lines(35000, 1);
    run(state, expected, actual, true);
}

void Huge64MiBEveryLineChangedExplained(benchmark::State& state) {
    static const std::string expected = lines(1400000, 0);
    static const std::string actual = lines(1400000, 1);
    run(state, expected, actual, true);
}

BENCHMARK(FewChanges)->Unit(benchmark::kMillisecond);
BENCHMARK(EveryLineChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(FewChangesExplained)->Unit(benchmark::kMillisecond);
BENCHMARK(EveryLineChangedExplained)->Unit(benchmark::kMillisecond);
BENCHMARK(Huge64MiBEveryLineChangedExplained)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
