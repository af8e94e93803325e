// The suite under a tool that misbehaves: a flood on standard error before
// any standard output, every case's run at once, a grandchild that keeps the
// pipes open. golden_live runs against stress_quorl through QUORL_BINARY.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "selftest/common/expected_cases.h"
#include "selftest/stress/flood.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

platform::ProcessOutput run_suite(std::vector<std::string> args, const Env& env) {
    platform::Command command;
    command.program = GOLDEN_LIVE;
    command.args = std::move(args);
    command.args.push_back("--color=never");
    command.env_overrides = {{"QUORL_BINARY", STRESS_QUORL}};
    command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
    return platform::run_process(command);
}

// The whole report of a one-case serial run, the elapsed time masked.
std::string mask_time(const std::string& report) {
    return std::regex_replace(report, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

const std::string list_empty_ok =
    "\nrunning 1 test\n"
    "test golden_list_empty ... ok\n"
    "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " +
    std::to_string(selftest::case_count - 1) + " filtered out; finished in T\n\n";

constexpr std::string_view list_empty_phrase_failure =
    "list_empty stderr should contain 'No live agents.', got: ";

// 256 MiB, or STRESS_FLOOD_BYTES (which the tool reads as well): the
// sanitizer builds use a smaller flood, still far beyond any pipe buffer.
const std::size_t flood_bytes = [] {
    const auto bytes = platform::env_var("STRESS_FLOOD_BYTES");
    return bytes ? std::stoull(*bytes) / stress::flood_line_size * stress::flood_line_size
                 : std::size_t{256} << 20;
}();

// The flood on standard error before a byte of standard output: the tool is
// not blocked on a full pipe, and both streams arrive whole (the golden
// standard output byte for byte, the phrase after the flood).
TEST(Flood, ToolThatFloodsStandardErrorFirstCompletesWithBothStreams) {
    const auto result = run_suite({"golden_list_empty", "--exact", "--test-threads=1"},
                                  {{"STRESS_MODE", "flood"}});
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(mask_time(result.out), list_empty_ok);
    EXPECT_EQ(result.err, "");
}

// Without the phrase the case fails, and its failure shows the flood whole,
// every line in order, once.
TEST(Flood, FailureShowsTheWholeFlood) {
    const auto result = run_suite({"golden_list_empty", "--exact", "--test-threads=1"},
                                  {{"STRESS_MODE", "flood"}, {"STRESS_DROP_STDERR", "1"}});
    EXPECT_EQ(result.status.code, 101);
    const std::size_t at = result.out.find(list_empty_phrase_failure);
    ASSERT_NE(at, std::string::npos) << result.out.substr(0, 2000);
    const std::size_t begin = at + list_empty_phrase_failure.size();
    ASSERT_GE(result.out.size(), begin + flood_bytes);
    // Compared without gtest printing 256 MiB on a mismatch.
    const std::string expected = stress::flood_text(flood_bytes);
    const bool whole = result.out.compare(begin, flood_bytes, expected) == 0;
    EXPECT_TRUE(whole) << "the flood in the report differs from what the tool wrote";
    EXPECT_EQ(result.out.find(list_empty_phrase_failure, begin), std::string::npos);
    EXPECT_NE(result.out.find("test result: FAILED. 0 passed; 1 failed;", begin + flood_bytes),
              std::string::npos);
}

struct ToolRun {
    long long start = -1, end = -1;
};

// Each run of the tool left a file with "start NS" and "end NS" lines.
std::vector<ToolRun> read_runs(const fs::path& dir) {
    std::vector<ToolRun> runs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".run") continue;
        std::ifstream in(entry.path());
        ToolRun run;
        std::string word;
        long long value = 0;
        while (in >> word >> value) (word == "start" ? run.start : run.end) = value;
        runs.push_back(run);
    }
    return runs;
}

// Every case on a worker of its own: every tool run has started before the
// first one ends. Each run sleeps a second and then waits (at most 30
// seconds) until all of them have started, so runs that were held back one
// behind another, by a lock or a pipe end leaked into another run, would
// end before the last one starts.
TEST(Parallel, EveryRunIsUnderWayAtOnce) {
    const platform::TempDir log = platform::TempDir::create();
    const std::string all = std::to_string(selftest::case_count);
    const auto result = run_suite({"--test-threads=" + all},
                                  {{"STRESS_MODE", "barrier"},
                                   {"STRESS_LOG_DIR", log.path().string()},
                                   {"STRESS_EXPECT", all}});
    EXPECT_EQ(result.status.code, 0) << result.out;
    const std::vector<ToolRun> runs = read_runs(log.path());
    ASSERT_EQ(runs.size(), selftest::case_count);
    long long last_start = -1, first_end = -1;
    for (const ToolRun& run : runs) {
        ASSERT_GE(run.start, 0);
        ASSERT_GE(run.end, run.start);
        last_start = std::max(last_start, run.start);
        first_end = first_end < 0 ? run.end : std::min(first_end, run.end);
    }
    EXPECT_LT(last_start, first_end);
}

// A grandchild keeps the tool's standard output and error open after the
// tool has ended: the case waits for it to close them and reads everything,
// the tool's output and what the grandchild wrote meanwhile.
TEST(Grandchild, CaseCompletesWithTheToolsOutput) {
    const auto result = run_suite({"golden_list_empty", "--exact", "--test-threads=1"},
                                  {{"STRESS_MODE", "orphan"}});
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(mask_time(result.out), list_empty_ok);
}

TEST(Grandchild, LateOutputOfTheGrandchildIsKeptToo) {
    const auto result = run_suite({"golden_list_empty", "--exact", "--test-threads=1"},
                                  {{"STRESS_MODE", "orphan"}, {"STRESS_DROP_STDERR", "1"}});
    EXPECT_EQ(result.status.code, 101);
    const std::string stream = std::string(list_empty_phrase_failure) +
                               "tool: before the grandchild\n"
                               "tool: after the grandchild\n"
                               "grandchild: still holding the pipes\n";
    EXPECT_NE(result.out.find(stream), std::string::npos) << result.out;
}

} // namespace
