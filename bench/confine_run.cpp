// The cost of confining a tool run (Linux): a child that opens and writes
// files beneath its home, started bare, under Landlock alone, and under
// Landlock with every write-like call named to the starter (seccomp user
// notification, answered here as a keeper would). The child is this program
// itself: "--write-child DIR N" writes N files into DIR. "--interleaved RUNS
// FILES" times the three side by side, one run of each in turn, and prints
// their medians, of the wall time and of the processor time the child and
// this keeper spent (steadier on a busy machine).
#include <benchmark/benchmark.h>

#include "platform/linux/confine.h"
#include "platform/tempdir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

namespace confine = platform::confine;

std::string self_path;

int write_child(const char* dir, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string path = std::string(dir) + "/file" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "output", 6) != 6) return 1;
        ::close(fd);
    }
    return 0;
}

// One run as a keeper makes it; false when the child did not exit 0.
bool run_once(const confine::Plan* plan, char* const* argv, double* child_cpu_us = nullptr) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        if (plan != nullptr) {
            const confine::ChildResult applied = confine::apply_in_child(*plan);
            if (applied.error != 0) ::_exit(121);
            if (applied.listener >= 0) {
                if (!confine::send_descriptor(sockets[1], applied.listener)) ::_exit(122);
                ::close(applied.listener);
            }
        }
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(sockets[1]);
    std::optional<confine::Watch> watch;
    if (plan != nullptr && plan->names_paths()) {
        const int listener = confine::receive_descriptor(sockets[0]);
        if (listener >= 0) watch.emplace(listener, *plan);
    }
    ::close(sockets[0]);
    while (watch) {
        pollfd ready{watch->fd(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) break;
        if (ready.revents & POLLIN)
            watch->handle_one();
        else
            break; // every confined process has ended
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (child_cpu_us != nullptr)
        *child_cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && (!watch || watch->refusals().empty());
}

enum class Mode { bare, landlock, named };

void confined_run(benchmark::State& state, Mode mode) {
    if (mode != Mode::bare && !confine::support().refuses()) return state.SkipWithError(confine::support().reason.c_str());
    if (mode == Mode::named && !confine::support().names_paths)
        return state.SkipWithError(confine::support().reason.c_str());
    const platform::TempDir home = platform::TempDir::create();
    std::optional<confine::Plan> plan;
    if (mode != Mode::bare)
        plan.emplace(confine::Plan::prepare({{home.path().string()}, confine::device_files()}, mode == Mode::named));
    std::string dir = home.path().string();
    std::string count = std::to_string(state.range(0));
    std::string flag = "--write-child";
    char* argv[] = {self_path.data(), flag.data(), dir.data(), count.data(), nullptr};
    for (auto _ : state)
        if (!run_once(plan ? &*plan : nullptr, argv)) return state.SkipWithError("the child failed");
}

// What a keeper makes before each confined start: the ruleset for a home
// and a TMPDIR and the device files, and the seccomp program.
void prepare_plan(benchmark::State& state) {
    if (!confine::support().refuses()) return state.SkipWithError(confine::support().reason.c_str());
    const platform::TempDir home = platform::TempDir::create();
    const platform::TempDir tmp = platform::TempDir::create();
    const confine::Roots roots{{home.path().string(), tmp.path().string()}, confine::device_files()};
    for (auto _ : state) benchmark::DoNotOptimize(confine::Plan::prepare(roots));
}

int interleaved(int runs, const char* files) {
    if (!confine::support().names_paths) {
        std::fprintf(stderr, "%s\n", confine::support().reason.c_str());
        return 1;
    }
    const platform::TempDir home = platform::TempDir::create();
    const confine::Roots roots{{home.path().string()}, confine::device_files()};
    const confine::Plan landlock = confine::Plan::prepare(roots, false);
    const confine::Plan named = confine::Plan::prepare(roots, true);
    std::string dir = home.path().string(), count = files, flag = "--write-child";
    char* argv[] = {self_path.data(), flag.data(), dir.data(), count.data(), nullptr};
    const confine::Plan* plans[] = {nullptr, &landlock, &named};
    std::vector<double> times[3], cpu[3];
    const auto own_cpu = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    };
    for (int run = 0; run < runs; ++run) {
        for (int mode = 0; mode < 3; ++mode) {
            const auto start = std::chrono::steady_clock::now();
            const double own_start = own_cpu();
            double child_cpu = 0;
            if (!run_once(plans[mode], argv, &child_cpu)) return 1;
            times[mode].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            cpu[mode].push_back(child_cpu + own_cpu() - own_start);
        }
    }
    const char* names[] = {"bare", "landlock", "landlock+named"};
    double medians[3], cpu_medians[3];
    for (int mode = 0; mode < 3; ++mode) {
        std::sort(times[mode].begin(), times[mode].end());
        std::sort(cpu[mode].begin(), cpu[mode].end());
        medians[mode] = times[mode][times[mode].size() / 2];
        cpu_medians[mode] = cpu[mode][cpu[mode].size() / 2];
    }
    for (int mode = 0; mode < 3; ++mode)
        std::printf("%s, %s file(s) per run, %d runs: wall %.0f us (%.3f of bare), processor %.0f us (%.3f of bare)\n",
                    names[mode], files, runs, medians[mode], medians[mode] / medians[0], cpu_medians[mode],
                    cpu_medians[mode] / cpu_medians[0]);
    return 0;
}

} // namespace

BENCHMARK(prepare_plan)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(confined_run, bare, Mode::bare)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(confined_run, landlock, Mode::landlock)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(confined_run, named, Mode::named)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-child") == 0) return write_child(argv[2], std::atoi(argv[3]));
    char resolved[4096];
    const bool compare = argc == 4 && std::strcmp(argv[1], "--interleaved") == 0;
    const ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (length <= 0) return 1;
    self_path.assign(resolved, static_cast<std::size_t>(length));
    if (compare) return interleaved(std::atoi(argv[2]), argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
