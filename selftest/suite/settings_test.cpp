// The suite's limits on tool runs: parsing both variables, the words that
// name a reached limit, and how the tool's streams are shown after them.
#include "suite/fixtures/tool_streams.h"
#include "suite/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using suite::BadSetting;

const std::string timeout_hint = "`, should be a positive number of seconds.";
const std::string size_hint = "`, should be a positive number of bytes, optionally followed by K, M or G.";

TEST(ToolTimeout, ParsesPositiveDecimalSeconds) {
    struct Row {
        std::optional<std::string> value;
        std::optional<std::chrono::nanoseconds> expected; // nullopt: no limit
    };
    const Row accepted[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"30", 30s},
        {"2.5", 2500ms},
        {"007", 7s},
        {"0.001", 1ms},
        {"1.000000001", 1000000001ns},
        {"0.0000000001", 1ns}, // below a nanosecond: still a limit, the shortest
        {"9223372036", 9223372036s},
    };
    for (const Row& row : accepted) {
        const auto parsed = suite::parse_tool_timeout(row.value);
        ASSERT_FALSE(std::holds_alternative<BadSetting>(parsed)) << row.value.value_or("(unset)");
        const auto& timeout = std::get<std::optional<suite::ToolTimeout>>(parsed);
        ASSERT_EQ(timeout.has_value(), row.expected.has_value()) << *row.value;
        if (timeout) {
            EXPECT_EQ(timeout->duration, *row.expected) << *row.value;
            EXPECT_EQ(timeout->text, *row.value);
        }
    }
    const char* const refused[] = {"0",   "0.0", "-1", "+1",   "abc", "1e3", " 30", "30 ",
                                   "2.",  ".5",  "1.5s", "1,5", "30s", "99999999999x", "\xef\xbc\x91"};
    for (const char* value : refused) {
        const auto parsed = suite::parse_tool_timeout(std::string_view(value));
        ASSERT_TRUE(std::holds_alternative<BadSetting>(parsed)) << value;
        EXPECT_EQ(std::get<BadSetting>(parsed).message,
                  "GOLDEN_TOOL_TIMEOUT is `" + std::string(value) + timeout_hint);
    }
    // Well formed but beyond a duration in nanoseconds: said so.
    for (const char* value : {"9223372037", "9223372036.9", "99999999999", "99999999999999999999"}) {
        const auto parsed = suite::parse_tool_timeout(std::string_view(value));
        ASSERT_TRUE(std::holds_alternative<BadSetting>(parsed)) << value;
        EXPECT_EQ(std::get<BadSetting>(parsed).message,
                  "GOLDEN_TOOL_TIMEOUT is `" + std::string(value) + "`, too large: at most 9223372036.854775807 seconds.");
    }
}

TEST(ToolOutputLimit, ParsesBytesWithBinarySuffixes) {
    struct Row {
        std::optional<std::string> value;
        std::optional<std::uint64_t> expected;
    };
    const Row accepted[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"1", 1},
        {"1000", 1000},
        {"10K", 10240},
        {"1M", 1048576},
        {"3G", 3ull << 30},
        {"18446744073709551615", UINT64_MAX},
        {"17179869183G", 17179869183ull << 30},
    };
    for (const Row& row : accepted) {
        const auto parsed = suite::parse_tool_output_limit(row.value);
        ASSERT_FALSE(std::holds_alternative<BadSetting>(parsed)) << row.value.value_or("(unset)");
        const auto& limit = std::get<std::optional<suite::ToolOutputLimit>>(parsed);
        ASSERT_EQ(limit.has_value(), row.expected.has_value()) << *row.value;
        if (limit) {
            EXPECT_EQ(limit->bytes, *row.expected) << *row.value;
            EXPECT_EQ(limit->text, *row.value);
        }
    }
    const char* const refused[] = {"0",  "0K", "-1", "+1", "K",  "1k", "1KB", "1.5M", "1 M", " 1", "1T",
                                   "abc", "1e6", "000", "99999999999999999999x"};
    for (const char* value : refused) {
        const auto parsed = suite::parse_tool_output_limit(std::string_view(value));
        ASSERT_TRUE(std::holds_alternative<BadSetting>(parsed)) << value;
        EXPECT_EQ(std::get<BadSetting>(parsed).message,
                  "GOLDEN_TOOL_OUTPUT_LIMIT is `" + std::string(value) + size_hint);
    }
    for (const char* value : {"18446744073709551616", "17179869184G", "99999999999999999999K"}) {
        const auto parsed = suite::parse_tool_output_limit(std::string_view(value));
        ASSERT_TRUE(std::holds_alternative<BadSetting>(parsed)) << value;
        EXPECT_EQ(std::get<BadSetting>(parsed).message,
                  "GOLDEN_TOOL_OUTPUT_LIMIT is `" + std::string(value) + "`, too large: at most 18446744073709551615 bytes.");
    }
}

TEST(ToolLimits, DescriptionsNameTheLimitReached) {
    const suite::ToolLimits plain{suite::ToolTimeout{30s, "30"}, suite::ToolOutputLimit{1000, "1000"}};
    const suite::ToolLimits suffixed{suite::ToolTimeout{2500ms, "2.5"}, suite::ToolOutputLimit{1 << 20, "1M"}};
    struct Row {
        const suite::ToolLimits* limits;
        platform::Stopped stopped;
        platform::OutputStream stream;
        std::string expected;
    };
    const Row rows[] = {
        {&plain, platform::Stopped::timeout, platform::OutputStream::out,
         "the tool ran longer than 30 s and was stopped"},
        {&suffixed, platform::Stopped::timeout, platform::OutputStream::out,
         "the tool ran longer than 2.5 s and was stopped"},
        {&plain, platform::Stopped::output_limit, platform::OutputStream::out,
         "the tool wrote more than 1000 bytes to standard output and was stopped"},
        {&suffixed, platform::Stopped::output_limit, platform::OutputStream::err,
         "the tool wrote more than 1M (1048576 bytes) to standard error and was stopped"},
        {&plain, platform::Stopped::ended, platform::OutputStream::out,
         "the run is ending, and the tool was stopped"},
    };
    for (const Row& row : rows) {
        platform::ProcessOutput output;
        output.stopped = row.stopped;
        output.over_limit = row.stream;
        EXPECT_EQ(suite::describe_stop(*row.limits, output), row.expected);
    }
}

TEST(ToolStreams, EachStreamUnderItsLabel) {
    struct Row {
        std::string out, err, expected;
    };
    const Row rows[] = {
        {"", "", "--- stdout (0 bytes) ---\n--- stderr (0 bytes) ---\n"},
        {"a\n", "b\n", "--- stdout (2 bytes) ---\na\n--- stderr (2 bytes) ---\nb\n"},
        // The stderr label always starts a line; nothing is added at the end.
        {"x", "y", "--- stdout (1 byte) ---\nx\n--- stderr (1 byte) ---\ny"},
        {"\xff\xc3", "", "--- stdout (2 bytes) ---\n\uFFFD\uFFFD\n--- stderr (0 bytes) ---\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(suite::labelled_streams(row.out, row.err), row.expected);
}

// What went wrong with a run's supervision, in the order the failure says
// it: the supervisor, what could not be ended, what held the output from
// outside the run.
TEST(Supervision, DescriptionsNameEachTrouble) {
    const auto with = [](platform::Supervision supervision, std::vector<long> unended,
                         std::vector<std::string> outside) {
        platform::ProcessOutput output;
        output.status.code = 3;
        output.supervision = supervision;
        output.unended = std::move(unended);
        output.outside_holders = std::move(outside);
        return output;
    };
    using platform::Supervision;
    const struct {
        platform::ProcessOutput output;
        std::optional<std::string> text;
    } rows[] = {
        {with(Supervision::intact, {}, {}), std::nullopt},
        {with(Supervision::intact, {}, {"pid 12 (nc)"}),
         "the output was still held by pid 12 (nc), which this run did not start"},
        {with(Supervision::intact, {}, {"pid 12 (nc)", "pid 34 (?)"}),
         "the output was still held by pid 12 (nc), pid 34 (?), which this run did not start"},
        {with(Supervision::killed, {56}, {"pid 12 (nc)"}),
         "the tool killed the process that supervises it; the tool exited with 3; could not end: pids 56; "
         "the output was still held by pid 12 (nc), which this run did not start"},
    };
    for (const auto& row : rows) EXPECT_EQ(suite::describe_supervision(row.output), row.text);
}

} // namespace
