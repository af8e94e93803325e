#pragma once
// The runner's command line and environment, parsed once on the main thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace runner {

enum class RunIgnored { no, yes, only };
enum class ColorChoice { auto_, always, never };
enum class OutputFormat { pretty, terse, json, junit };

struct TimeThreshold {
    std::chrono::milliseconds warn;
    std::chrono::milliseconds critical;
};

struct TimeOptions {
    bool error_on_excess = false; // --ensure-time
    TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeThreshold doc_example{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
};

struct RunOptions {
    bool list = false;
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    RunIgnored run_ignored = RunIgnored::no;
    bool run_tests = true;
    bool bench_benchmarks = false;
    bool exclude_should_panic = false; // --exclude-xfail
    bool force_run_in_process = false;
    bool fail_fast = false;
    std::optional<std::string> logfile;
    bool nocapture = false;
    ColorChoice color = ColorChoice::auto_;
    OutputFormat format = OutputFormat::pretty;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<std::size_t> test_threads;
    std::optional<TimeOptions> time_options;
    bool show_output = false;
};

// What the command line asks for.
struct ShowHelp {};
struct Rejected { std::string message; };          // printed as "error: MESSAGE\n", status 101
struct Fatal { std::string message; };             // a fatal environment value, status 101
using ParseOutcome = std::variant<RunOptions, ShowHelp, Rejected, Fatal>;

// Parses the arguments (program path first) against the environment. When it
// returns RunOptions with a log file, it has already written the --logfile
// deprecation warning to standard error (the last of its checks).
ParseOutcome parse_options(const std::vector<std::string>& args);

// The help text for the given program path.
std::string help_text(const std::string& program);

// Worker count: --test-threads, else GOLDEN_TEST_THREADS, else the processors
// available. Returns Fatal's message through the variant for a bad variable.
std::variant<std::size_t, Fatal> worker_count(const RunOptions& options);

// A variable of the runner's set to a value that is not valid Unicode is
// refused (status 101), never taken for absent; the variables the parsing
// and the worker count read are checked as they are read, the others with
// this before any case runs.
std::optional<Fatal> check_unicode(std::string_view variable);

// Whether the console report is coloured.
bool use_color(const RunOptions& options);

} // namespace runner
