#include "suite/settings.h"

#include <limits>

#include "platform/env.h"

namespace suite {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

BadSetting bad_timeout(std::string_view value) {
    return {std::string(tool_timeout_var) + " is `" + std::string(value) +
            "`, should be a positive number of seconds."};
}

BadSetting bad_output_limit(std::string_view value) {
    return {std::string(tool_output_limit_var) + " is `" + std::string(value) +
            "`, should be a positive number of bytes, optionally followed by K, M or G."};
}

} // namespace

platform::RunLimits ToolLimits::run_limits() const {
    platform::RunLimits limits;
    if (timeout) limits.timeout = timeout->duration;
    if (output) limits.output_limit = output->bytes;
    return limits;
}

std::uint64_t ToolLimits::file_read_limit() const {
    return output ? output->bytes : tool_file_default_limit;
}

std::variant<std::optional<ToolTimeout>, BadSetting> parse_tool_timeout(std::optional<std::string_view> value) {
    if (!value || value->empty()) return std::optional<ToolTimeout>();
    const std::string_view text = *value;
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    const auto all_digits = [](std::string_view part) {
        for (char c : part)
            if (!is_digit(c)) return false;
        return true;
    };
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction) ||
        (point != std::string_view::npos && fraction.empty()))
        return bad_timeout(text);
    // Whole nanoseconds, counted without overflow: digits beyond the ninth
    // after the point round up, so that a tiny positive value stays positive.
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t seconds = 0;
    for (char c : whole) {
        if (seconds > (max / 1'000'000'000 - (c - '0')) / 10) return bad_timeout(text);
        seconds = seconds * 10 + (c - '0');
    }
    std::int64_t nanos = 0;
    std::int64_t scale = 100'000'000;
    bool rest = false;
    for (char c : fraction) {
        if (scale > 0) nanos += (c - '0') * scale;
        else rest = rest || c != '0';
        scale /= 10;
    }
    if (rest) ++nanos;
    if (seconds > (max - nanos) / 1'000'000'000) return bad_timeout(text);
    const std::int64_t total = seconds * 1'000'000'000 + nanos;
    if (total == 0) return bad_timeout(text);
    return std::optional<ToolTimeout>(ToolTimeout{std::chrono::nanoseconds(total), std::string(text)});
}

std::variant<std::optional<ToolOutputLimit>, BadSetting> parse_tool_output_limit(
    std::optional<std::string_view> value) {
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
    if (unit != 1) digits.remove_suffix(1);
    if (digits.empty()) return bad_output_limit(text);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t count = 0;
    for (char c : digits) {
        if (!is_digit(c)) return bad_output_limit(text);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (count > (max - digit) / 10) return bad_output_limit(text);
        count = count * 10 + digit;
    }
    if (count == 0 || count > max / unit) return bad_output_limit(text);
    return std::optional<ToolOutputLimit>(ToolOutputLimit{count * unit, std::string(text)});
}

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

} // namespace suite
