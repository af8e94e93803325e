// The cost of one tool run: a child that exits at once, started bare (it
// owns its process group) and under a keeper (Linux: a subreaper process
// that owns every descendant). The difference is what owning a tool's whole
// tree costs per run.
#include <benchmark/benchmark.h>

#include "platform/process.h"

namespace {

void tool_run(benchmark::State& state, bool keeper) {
    platform::use_keepers(keeper);
    const platform::Command command{"/bin/true", {}, {}, std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(platform::run_process(command));
}

} // namespace

BENCHMARK_CAPTURE(tool_run, bare, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(tool_run, keeper, true)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
