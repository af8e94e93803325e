// The least a run of the fourteen cases must cost: for each case the same
// sandbox home with its settings file and seeded files, one run of the tool
// with the same arguments, environment and working directory, its output
// read whole, and the home removed. No runner, no capture, no checks, no
// report. bench/compare.sh times golden_live against this program.
//
//   bench_baseline [--lanes=N] [--thread-per-case] [--keepers] [--rounds=R]
//
// --lanes=N runs the cases on N threads, each taking the next case as it
// becomes free (1 by default). --thread-per-case starts a new thread for
// every case instead, at most N at a time, as the suite's runner must (each
// case runs on a thread of its own, named after it): the difference between
// the two is the cost of that design, apart from the suite's own code.
// --keepers starts each tool under a keeper, as the suite does on Linux:
// against the bare spawns, that is what owning a tool's whole tree costs.
// --rounds=R repeats the whole set R times.
// --show prints each case's exit code and output, to check that the tool
// did here what it does in the suite. --cases=K runs only the first K cases
// (0: start-up alone), to look at parts of a run.
// Exits 1 when a case's tool could not be run or a file could not be made.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The suite's tool path: QUORL_BINARY, else the stand-in of this build.
std::string tool_binary() {
    if (auto value = platform::env_var("QUORL_BINARY")) return *value;
    return GOLDEN_DEFAULT_TOOL;
}

// The host settings file the suite writes (for paths without quotes or
// control characters, the same bytes).
std::string settings_json(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return "{\"env\":{\"QUORL\":\"" + path + "\",\"LIVE\":\"" + path + " live\"},\"hooks\":{}}";
}

std::string two_digits(unsigned value) {
    return std::string(1, char('0' + value / 10)) + char('0' + value % 10);
}

std::string timestamp(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(instant);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{secs - day};
    return std::to_string(int(date.year())) + "-" + two_digits(unsigned(date.month())) + "-" +
           two_digits(unsigned(date.day())) + "T" + two_digits(time.hours().count()) + ":" +
           two_digits(time.minutes().count()) + ":" + two_digits(time.seconds().count()) + "Z";
}

// The registries the selection cases seed: one agent at a fixed date, and
// three agents last active 5 days, 3 hours and 1 day ago, alphabetically.
constexpr std::string_view one_agent_registry =
    R"({"version":2,"ids":[{"id":"doyle","last_active":"2026-05-10T14:00:00Z"}],"last_used":"doyle"})";

std::string three_agent_registry(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    return R"({"version":2,"ids":[{"id":"deployah","last_active":")" + timestamp(now - days(5)) +
           R"("},{"id":"doyle","last_active":")" + timestamp(now - hours(3)) +
           R"("},{"id":"todlando","last_active":")" + timestamp(now - days(1)) +
           R"("}],"last_used":"doyle"})";
}

// What a case puts into its home before the tool runs.
enum class Seed { none, context, repo, one_agent, three_agents };

struct BareCase {
    std::vector<std::string_view> args; // after "live"
    Seed seed;
    bool in_repo; // the tool's working directory is home/repo
};

// The fourteen cases in table order, reduced to what reaches the disk and the tool.
const std::vector<BareCase>& cases() {
    static const std::vector<BareCase> all = {
        {{"fork", "../etc/passwd", "safe-new"}, Seed::repo, true},
        {{"fork", "ghost-src", "ghost-new"}, Seed::repo, true},
        {{"clear-psyche", "testid"}, Seed::none, false},
        {{"context-save", "testid", "inline-summary"}, Seed::none, false},
        {{"list"}, Seed::none, false},
        {{"list-psyches"}, Seed::none, false},
        {{"psyche-download", "testid"}, Seed::context, false},
        {{"psyche-download", "testid"}, Seed::none, false},
        {{"pulse-wait", "10"}, Seed::none, false},
        {{"foobar"}, Seed::none, false},
        {{"pick-spec"}, Seed::one_agent, true},
        {{"pick-spec", "--resolve", "../etc/passwd"}, Seed::repo, true},
        {{"pick-spec"}, Seed::three_agents, true},
        {{"pick-spec"}, Seed::repo, true},
    };
    return all;
}

// One case's unavoidable work; gives what the tool did, or throws.
platform::ProcessOutput run_bare(const BareCase& c, const std::string& tool) {
    platform::TempDir home = platform::TempDir::create();
    const fs::path& root = home.path();
    platform::create_directories(root / ".claude");
    platform::write_file(root / ".claude" / "settings.json", settings_json(tool));

    const fs::path repo = root / "repo";
    switch (c.seed) {
    case Seed::none: break;
    case Seed::context: {
        const fs::path tracked = root / ".vesk" / "psyches" / "tracked";
        platform::create_directories(tracked);
        platform::write_file(tracked / "testid.md", "test context");
        break;
    }
    case Seed::repo: platform::create_directories(repo); break;
    case Seed::one_agent:
        platform::create_directories(repo / ".claude");
        platform::write_file(repo / ".claude" / "LIVE_AGENT_IDS.json",
                             one_agent_registry);
        break;
    case Seed::three_agents:
        platform::create_directories(repo / ".claude");
        platform::write_file(repo / ".claude" / "LIVE_AGENT_IDS.json",
                             three_agent_registry(std::chrono::system_clock::now()));
        break;
    }

    platform::Command command;
    command.program = tool;
    command.args.emplace_back("live");
    for (std::string_view arg : c.args) command.args.emplace_back(arg);
    const std::string home_text = platform::path_to_utf8(root);
    command.env_overrides = {
        {"HOME", home_text},
        {"USERPROFILE", home_text},
        {"VESK_HOME", platform::path_to_utf8(root / ".vesk")},
    };
    if (c.in_repo) command.working_dir = platform::path_to_utf8(repo);
    return platform::run_process(command);
}

bool parse_count(std::string_view arg, std::string_view prefix, std::size_t& value,
                 std::size_t least = 1) {
    if (!arg.starts_with(prefix)) return false;
    const std::string digits(arg.substr(prefix.size()));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoul(digits);
    return value >= least;
}

} // namespace

int main(int argc, char** argv) {
    platform::init_process();
    // Bare spawns: the reference the suite's whole run is held to.
    platform::use_keepers(false);
    std::size_t lanes = 1, rounds = 1, count = cases().size();
    bool show = false, thread_per_case = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--thread-per-case") {
            thread_per_case = true;
            continue;
        }
        if (arg == "--keepers") {
            platform::use_keepers(true);
            continue;
        }
        if (arg == "--show") {
            show = true;
            continue;
        }
        if (!parse_count(arg, "--lanes=", lanes) && !parse_count(arg, "--rounds=", rounds) &&
            !parse_count(arg, "--cases=", count, 0)) {
            std::fprintf(stderr, "usage: bench_baseline [--lanes=N] [--thread-per-case] [--keepers] [--rounds=R] "
                                 "[--cases=K] [--show]\n");
            return 2;
        }
    }
    // The same tool path the suite's cases use.
    const std::string tool = tool_binary();

    const std::size_t total = std::min(count, cases().size());
    std::atomic<bool> failed{false};
    auto run_case = [&](std::size_t i) {
        try {
            const platform::ProcessOutput output = run_bare(cases()[i], tool);
            if (show)
                std::printf("case %zu: exit %d\n--- stdout\n%s--- stderr\n%s\n", i,
                            output.status.code.value_or(-1), output.out.c_str(), output.err.c_str());
        } catch (const platform::Error& e) {
            std::fprintf(stderr, "case %zu: %s\n", i, e.description());
            failed = true;
        }
    };
    for (std::size_t round = 0; round < rounds; ++round) {
        if (thread_per_case) {
            // A fresh thread for every case, at most `lanes` at a time, as
            // the suite's runner does it.
            std::counting_semaphore<> free_lanes(static_cast<std::ptrdiff_t>(lanes));
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < total; ++i) {
                free_lanes.acquire();
                threads.emplace_back([&, i] {
                    run_case(i);
                    free_lanes.release();
                });
            }
            for (std::thread& t : threads) t.join();
            continue;
        }
        // Long-lived lanes, each taking the next case as it becomes free.
        std::atomic<std::size_t> next{0};
        auto lane = [&] {
            for (std::size_t i = next++; i < total; i = next++) run_case(i);
        };
        if (lanes == 1) {
            lane();
        } else {
            std::vector<std::thread> threads;
            for (std::size_t k = 0; k < lanes; ++k) threads.emplace_back(lane);
            for (std::thread& t : threads) t.join();
        }
    }
    return failed ? 1 : 0;
}
