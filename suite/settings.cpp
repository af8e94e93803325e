/*
 * Turns the suite's environment variables into checked limits and switches, and puts into words
 * what cut a tool run short or went wrong with its supervision. The parsers work only on the value
 * handed to them; read_tool_limits, switch_on and check_settings fetch it from the environment and
 * pass it on. Nothing is cached, so a later call sees the environment as it is then.
 * check_settings has to run before the cases, because switch_on reads a malformed switch as off
 * and reports nothing. The limits keep the text they were given as, which describe_stop repeats in
 * its sentence.
 */
#include "suite/settings.h"

#include <limits>

#include "platform/env.h"
#include "runner/seconds.h"

namespace suite {

namespace {

// Plain ASCII comparison, so the answer does not depend on the locale and a negative char is
// simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

BadSetting bad_timeout(std::string_view value) {
    return {std::string(tool_timeout_var) + " is `" + std::string(value) +
            "`, should be a positive number of seconds."};
}

BadSetting bad_output_limit(std::string_view value) {
    return {std::string(tool_output_limit_var) + " is `" + std::string(value) +
            "`, should be a positive number of bytes, optionally followed by K, M or G."};
}

// Well formed, but beyond what a duration in nanoseconds or a 64-bit count
// of bytes holds: said as it is, not as a malformed number.
BadSetting timeout_too_large(std::string_view value) {
    // The bound is the largest signed 64-bit count of nanoseconds, 9223372036854775807, written in
    // seconds.
    return {std::string(tool_timeout_var) + " is `" + std::string(value) +
            "`, too large: at most 9223372036.854775807 seconds."};
}

BadSetting output_limit_too_large(std::string_view value) {
    return {std::string(tool_output_limit_var) + " is `" + std::string(value) +
            "`, too large: at most 18446744073709551615 bytes."};
}

} // namespace

// A limit that is not set leaves the matching field as RunLimits initialises it.
platform::RunLimits ToolLimits::run_limits() const {
    platform::RunLimits limits;
    if (timeout) limits.timeout = timeout->duration;
    if (output) limits.output_limit = output->bytes;
    return limits;
}

std::uint64_t ToolLimits::file_read_limit() const {
    return output ? output->bytes : tool_file_default_limit;
}

// Three outcomes: an empty optional for no limit, a filled one for a valid limit, or BadSetting.
// Callers must test for BadSetting before they take the optional out.
std::variant<std::optional<ToolTimeout>, BadSetting> parse_tool_timeout(std::optional<std::string_view> value) {
    if (!value || value->empty()) return std::optional<ToolTimeout>();
    const auto parsed = runner::parse_seconds(*value);
    // Too large gets its own message because the number is well formed; any other error is
    // reported as a malformed value.
    if (const auto* error = std::get_if<runner::SecondsError>(&parsed))
        return *error == runner::SecondsError::too_large ? timeout_too_large(*value) : bad_timeout(*value);
    return std::optional<ToolTimeout>(ToolTimeout{std::get<std::chrono::nanoseconds>(parsed), std::string(*value)});
}

std::variant<std::optional<ToolOutputLimit>, BadSetting> parse_tool_output_limit(
    std::optional<std::string_view> value) {
    // This return also guarantees that text.back() below has a character to read.
    if (!value || value->empty()) return std::optional<ToolOutputLimit>();
    const std::string_view text = *value;
    std::string_view digits = text;
    std::uint64_t unit = 1;
    switch (text.back()) {
    case 'K': unit = 1ull << 10; break;
    case 'M': unit = 1ull << 20; break;
    case 'G': unit = 1ull << 30; break;
    default: break;
    }
    // A unit other than 1 means that a suffix was recognised, so exactly one character comes off.
    // A lone "K" leaves no digits and is refused next.
    if (unit != 1) digits.remove_suffix(1);
    if (digits.empty()) return bad_output_limit(text);
    // Refuses signs, spaces, points and lower-case suffixes. "1KB" fails here too: it ends in B,
    // so nothing was stripped and the K is met among the digits.
    for (char c : digits)
        if (!is_digit(c)) return bad_output_limit(text);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t count = 0;
    bool overflow = false;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With count at
        // 1844674407370955161, a digit 5 still fits and gives exactly max; for a digit 6 the bound
        // drops to 1844674407370955160 and the loop stops.
        if (count > (max - digit) / 10) {
            overflow = true; // zero is still told apart: 000...0 never gets here
            break;
        }
        count = count * 10 + digit;
    }
    // After an overflow count holds only the digits read so far, so the flag is consulted first.
    // "0" and "0K" both end here.
    if (!overflow && count == 0) return bad_output_limit(text);
    // Dividing max avoids overflow in the product below. For G the quotient is 17179869183, so
    // "17179869183G" passes and "17179869184G", which is 2 to the power 64, is refused.
    if (overflow || count > max / unit) return output_limit_too_large(text);
    return std::optional<ToolOutputLimit>(ToolOutputLimit{count * unit, std::string(text)});
}

// The timeout is parsed first, so when both variables are bad only its message is returned.
std::variant<ToolLimits, BadSetting> read_tool_limits() {
    ToolLimits limits;
    const auto timeout = parse_tool_timeout(platform::env_var(tool_timeout_var));
    if (const auto* bad = std::get_if<BadSetting>(&timeout)) return *bad;
    limits.timeout = std::get<std::optional<ToolTimeout>>(timeout);
    const auto output = parse_tool_output_limit(platform::env_var(tool_output_limit_var));
    if (const auto* bad = std::get_if<BadSetting>(&output)) return *bad;
    limits.output = std::get<std::optional<ToolOutputLimit>>(output);
    return limits;
}

std::optional<std::string> check_tool_limits() {
    auto limits = read_tool_limits();
    if (auto* bad = std::get_if<BadSetting>(&limits)) return std::move(bad->message);
    return std::nullopt;
}

namespace {

// Only the exact texts "0" and "1" count, besides absent and empty; "01" or "true" is a bad value.
std::variant<bool, BadSetting> parse_switch(std::string_view name, std::optional<std::string_view> value) {
    if (!value || value->empty() || *value == "0") return false;
    if (*value == "1") return true;
    return BadSetting{std::string(name) + " is `" + std::string(*value) + "`, should be 1 (on) or 0 (off)."};
}

// The holds_alternative test keeps std::get from throwing on a bad value, which then reads as off.
bool switch_on(std::string_view name) {
    const auto wanted = parse_switch(name, platform::env_var(name));
    return std::holds_alternative<bool>(wanted) && std::get<bool>(wanted);
}

} // namespace

std::variant<bool, BadSetting> parse_confine(std::optional<std::string_view> value) {
    return parse_switch(confine_var, value);
}

bool confine_wanted() { return switch_on(confine_var); }

std::variant<bool, BadSetting> parse_allow_network(std::optional<std::string_view> value) {
    return parse_switch(allow_network_var, value);
}

bool allow_network_wanted() { return switch_on(allow_network_var); }

std::span<const std::string_view> program_variables() {
    // Static storage keeps the array alive after the return; the span only points into it.
    static constexpr std::string_view names[] = {
        // Read by golden_live.
        tool_timeout_var, tool_output_limit_var, explain_var, keep_home_var, confine_var, allow_network_var,
        "GOLDEN_RECORD_DIR",
        // Read by scripts/run-suite.sh.
        "GOLDEN_BUILD_DIR",
        // CMake's options and cache variables for the build and its tests.
        "GOLDEN_BUILD_TESTS", "GOLDEN_BUILD_BENCH", "GOLDEN_WERROR", "GOLDEN_SANITIZE", "GOLDEN_STATIC_RUNTIME",
        "GOLDEN_TEST_TIMEOUT", "GOLDEN_TEST_TIMEOUT_SCALE", "GOLDEN_GTEST_SOURCE"};
    return names;
}

std::optional<std::string> check_settings() {
    // On POSIX any bytes name a path; only where none can be formed from
    // them is the tool unknown, and no case may run against another one.
    if (!platform::env_var_path("QUORL_BINARY") && platform::env_var_not_unicode("QUORL_BINARY"))
        return "QUORL_BINARY is not valid Unicode, and no path can be formed from it";
    for (std::string_view variable :
         {tool_timeout_var, tool_output_limit_var, explain_var, keep_home_var, confine_var, allow_network_var})
        if (platform::env_var_not_unicode(variable)) return std::string(variable) + " is not valid Unicode";
    if (auto bad = check_tool_limits()) return bad;
    // Only these two switches have their content checked here; explain_var and keep_home_var get
    // just the Unicode check above.
    for (std::string_view variable : {confine_var, allow_network_var}) {
        const auto on = parse_switch(variable, platform::env_var(variable));
        if (const auto* bad = std::get_if<BadSetting>(&on)) return bad->message;
    }
    return std::nullopt;
}

// Stopped::no leaves the switch and reaches the last return, so a caller should ask only about a
// run that was stopped.
std::string describe_stop(const ToolLimits& limits, const platform::ProcessOutput& output) {
    switch (output.stopped) {
    case platform::Stopped::no: break;
    case platform::Stopped::timeout:
        return "the tool ran longer than " +
               (limits.timeout ? limits.timeout->text + " s" : std::string("its time limit")) +
               " and was stopped";
    case platform::Stopped::output_limit: {
        std::string limit = "its output limit";
        if (limits.output) {
            const std::string bytes = std::to_string(limits.output->bytes) + " bytes";
            // A final digit means no suffix was given, so "1048576" reads "1048576 bytes" while
            // "1M" reads "1M (1048576 bytes)". back() relies on text not being empty, which holds
            // for limits made by parse_tool_output_limit.
            limit = is_digit(limits.output->text.back()) ? bytes : limits.output->text + " (" + bytes + ")";
        }
        const char* stream =
            output.over_limit == platform::OutputStream::out ? "standard output" : "standard error";
        return "the tool wrote more than " + limit + " to " + stream + " and was stopped";
    }
    case platform::Stopped::ended: return "the run is ending, and the tool was stopped";
    }
    return "the tool was not stopped";
}

namespace {

// status_known is tested first, as code and signal mean something only when it is set. An exit
// code takes precedence over a signal, and signal 0 means there is none.
std::string tool_status_text(const platform::ProcessOutput& output) {
    if (!output.status_known) return "the tool's own exit status could not be read";
    if (output.status.code) return "the tool exited with " + std::to_string(*output.status.code);
    if (output.status.signal != 0) return "the tool was killed by signal " + std::to_string(output.status.signal);
    return "the tool's own exit status could not be read";
}

} // namespace

// Collects up to three clauses joined by "; ": the supervisor's fate with the tool's status, the
// processes that could not be ended, and outside holders of the output.
std::optional<std::string> describe_supervision(const platform::ProcessOutput& output) {
    std::string text;
    switch (output.supervision) {
    case platform::Supervision::intact: break;
    case platform::Supervision::stopped:
        text = "the tool stopped the process that supervises it; " + tool_status_text(output);
        break;
    case platform::Supervision::killed:
        text = "the tool killed the process that supervises it; " + tool_status_text(output);
        break;
    case platform::Supervision::unanswering:
        text = "the process that supervises the tool stopped answering and was ended; " + tool_status_text(output);
        break;
    case platform::Supervision::failed:
        text = "the process that supervises the tool failed by itself; " + tool_status_text(output);
        break;
    case platform::Supervision::failed_early:
        // No tool status is added, because the tool had not started.
        text = "the process that supervises the tool failed by itself before the tool started";
        break;
    }
    // An unreadable status is reported even when supervision was intact; the test for empty text
    // avoids saying it twice.
    if (text.empty() && !output.status_known) text = tool_status_text(output);
    if (!output.unended.empty()) {
        if (!text.empty()) text += "; ";
        text += "could not end: pids";
        for (long pid : output.unended) text += " " + std::to_string(pid);
    }
    if (!output.outside_holders.empty()) {
        if (!text.empty()) text += "; ";
        text += "the output was still held by ";
        for (std::size_t i = 0; i < output.outside_holders.size(); ++i)
            text += (i == 0 ? "" : ", ") + output.outside_holders[i];
        text += ", which this run did not start";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace suite
