#pragma once
// The suite's own opt-in limits on each tool run, read from the environment:
// GOLDEN_TOOL_TIMEOUT (seconds, fractions allowed) and
// GOLDEN_TOOL_OUTPUT_LIMIT (bytes, with an optional K, M or G suffix, powers
// of 1024). Unset or empty: no limit. Parsing is pure and kept apart from the
// environment so that unit tests reach it directly.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/process.h"

namespace suite {

inline constexpr std::string_view tool_timeout_var = "GOLDEN_TOOL_TIMEOUT";
inline constexpr std::string_view tool_output_limit_var = "GOLDEN_TOOL_OUTPUT_LIMIT";

// A limit with the text it was given as, which descriptions repeat.
struct ToolTimeout {
    std::chrono::nanoseconds duration;
    std::string text;
};
struct ToolOutputLimit {
    std::uint64_t bytes;
    std::string text;
};

// The most a case reads of a file the tool made, when no output limit is
// set: far more than any real context file, and a bound on the memory a
// huge or endless file could take.
inline constexpr std::uint64_t tool_file_default_limit = std::uint64_t{64} << 20;

struct ToolLimits {
    std::optional<ToolTimeout> timeout;
    std::optional<ToolOutputLimit> output;
    platform::RunLimits run_limits() const;
    // The output limit when one is set, else tool_file_default_limit.
    std::uint64_t file_read_limit() const;
};

// A bad value, as the fatal report words it.
struct BadSetting {
    std::string message;
};

// A positive decimal number of seconds: digits, optionally a point and more
// digits ("30", "2.5"); nothing else, and not so large that it does not fit
// in nanoseconds. Absent or empty: no limit.
std::variant<std::optional<ToolTimeout>, BadSetting> parse_tool_timeout(std::optional<std::string_view> value);

// A positive whole number of bytes, optionally followed by K, M or G (1024,
// 1024², 1024³), fitting in 64 bits. Absent or empty: no limit.
std::variant<std::optional<ToolOutputLimit>, BadSetting> parse_tool_output_limit(
    std::optional<std::string_view> value);

// Both variables as the environment holds them now; the first bad one wins.
std::variant<ToolLimits, BadSetting> read_tool_limits();

// For the runner's check before any case runs: the message of a bad value.
std::optional<std::string> check_tool_limits();

inline constexpr std::string_view explain_var = "GOLDEN_EXPLAIN";
inline constexpr std::string_view keep_home_var = "GOLDEN_KEEP_HOME";
inline constexpr std::string_view confine_var = "GOLDEN_CONFINE";

// GOLDEN_CONFINE: "1" confines each tool run's writes to its home, "0",
// empty or absent leaves them alone; anything else is a bad value.
std::variant<bool, BadSetting> parse_confine(std::optional<std::string_view> value);
// As the environment holds it now (a bad value was refused before any case).
bool confine_wanted();

inline constexpr std::string_view allow_network_var = "GOLDEN_ALLOW_NETWORK";

// GOLDEN_ALLOW_NETWORK: "1" lets a confined tool use the network, "0",
// empty or absent keeps it to unix sockets within its run; anything else is
// a bad value.
std::variant<bool, BadSetting> parse_allow_network(std::optional<std::string_view> value);
bool allow_network_wanted();

// Every GOLDEN_* name of ours the runner does not read itself: the suite's
// variables, and those its scripts, its build and its tests read, so that
// none of them is warned about as unknown.
std::span<const std::string_view> program_variables();

// Everything the suite reads from the environment, before any case runs: a
// QUORL_BINARY no path can be formed from (on Windows, a value that is not
// valid Unicode), any of our variables set to a value that is not valid
// Unicode, then bad tool limits. The message of the first, or nothing.
std::optional<std::string> check_settings();

// What ended a run early, for the case's failure: "the tool ran longer than
// 30 s and was stopped", "the tool wrote more than 1M (1048576 bytes) to
// standard error and was stopped".
std::string describe_stop(const ToolLimits& limits, const platform::ProcessOutput& output);

// What went wrong with the run's supervision, for the case's failure, or
// nothing: "the tool stopped the process that supervises it; the tool
// exited with 0", "...; could not end: pids 12 34", "the output was still
// held by pid 56 (name), which this run did not start". The status named is
// the tool's own, never its supervisor's.
std::optional<std::string> describe_supervision(const platform::ProcessOutput& output);

} // namespace suite
