// The agent registry fixture: UTC timestamps, the exact registry texts and
// where seeding puts them.
#include "suite/fixtures/registry.h"

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/tempdir.h"
#include "runner/fail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Builds a UTC instant from calendar fields: `sys_days` gives midnight of the date and the
// durations are added to it. The date isn't validated, so pass one that exists.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           milliseconds{ms};
}

struct StampCase {
    system_clock::time_point instant;
    const char* text;
};

// Each `StampCase` in the list below becomes a test of its own, so one wrong stamp doesn't hide
// the others.
class Timestamp : public testing::TestWithParam<StampCase> {};

TEST_P(Timestamp, IsUtcToTheSecond) {
    EXPECT_EQ(suite::registry_timestamp(GetParam().instant), GetParam().text);
}

// Early on 1 March of a non-leap year, so going back three hours already lands on 28 February. The
// 750 ms tell dropping from rounding: rounded, the stamp would end in 01:30:01Z.
const auto reference = utc(2026, 3, 1, 1, 30, 0, 750);

INSTANTIATE_TEST_SUITE_P(
    Instants, Timestamp,
    testing::Values(
        // The fraction is dropped, not rounded; offsets roll back over days and months.
        StampCase{reference, "2026-03-01T01:30:00Z"},
        StampCase{reference - hours(3), "2026-02-28T22:30:00Z"},
        StampCase{reference - days(1), "2026-02-28T01:30:00Z"},
        StampCase{reference - days(5), "2026-02-24T01:30:00Z"},
        StampCase{utc(2026, 1, 1, 2, 0, 0) - hours(3), "2025-12-31T23:00:00Z"},
        StampCase{utc(2028, 3, 1, 0, 0, 0) - days(1), "2028-02-29T00:00:00Z"},
        StampCase{utc(2026, 12, 31, 23, 59, 59, 999), "2026-12-31T23:59:59Z"},
        StampCase{utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
        // Before 1970 the second is still floored, not truncated towards 1970.
        StampCase{utc(1970, 1, 1, 0, 0, 0) - milliseconds(1), "1969-12-31T23:59:59Z"},
        // 2100 is not a leap year.
        StampCase{utc(2100, 3, 1, 0, 0, 0) - days(1), "2100-02-28T00:00:00Z"}));

// This registry takes no clock reading, so its timestamp is a constant and the whole text can be
// compared.
TEST(RegistryText, OneAgentIsFixed) {
    const std::string_view text = suite::one_agent_registry_text();
    EXPECT_EQ(text,
              R"({"version":2,"ids":[{"id":"doyle","last_active":"2026-05-10T14:00:00Z"}],"last_used":"doyle"})");
    EXPECT_EQ(text.size(), 93u);
}

// The agents are ordered by name, not by activity: from `reference`, deployah is five days back,
// doyle three hours and todlando one day. The most recent of them, doyle, is also `last_used`.
TEST(RegistryText, ThreeAgentsInAlphabeticalOrderWithOffsets) {
    const std::string text = suite::three_agent_registry_text(reference);
    EXPECT_EQ(text,
              R"({"version":2,"ids":[{"id":"deployah","last_active":"2026-02-24T01:30:00Z"},)"
              R"({"id":"doyle","last_active":"2026-02-28T22:30:00Z"},)"
              R"({"id":"todlando","last_active":"2026-02-28T01:30:00Z"}],"last_used":"doyle"})");
    EXPECT_EQ(text.size(), 203u);
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos);
}

// Names of the direct entries only, dotfiles included. They are sorted because
// `directory_iterator` promises no order, and the callers compare whole vectors.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A home as a case has it: its own .claude with the settings file only.
struct SeededHome : testing::Test {
    platform::TempDir home = platform::TempDir::create();
    // Only a path at this point, nothing is created. It must stay declared after `home`, whose
    // path its initialiser reads.
    fs::path repo = home.path() / "repo";
    SeededHome() {
        platform::create_directories(home.path() / ".claude");
        platform::write_file(home.path() / ".claude" / "settings.json", "{}");
    }
    // Call after seeding. Comparing whole listings catches a registry put into the home's own
    // .claude as well as any stray file left beside it.
    void expect_two_claude_dirs() {
        EXPECT_EQ(listing(home.path()), (std::vector<std::string>{".claude", "repo"}));
        EXPECT_EQ(listing(home.path() / ".claude"), std::vector<std::string>{"settings.json"});
        EXPECT_EQ(listing(repo), std::vector<std::string>{".claude"});
        EXPECT_EQ(listing(repo / ".claude"), std::vector<std::string>{"LIVE_AGENT_IDS.json"});
    }
};

TEST_F(SeededHome, OneAgentRegistry) {
    suite::seed_one_agent_registry(repo);
    expect_two_claude_dirs();
    EXPECT_EQ(platform::read_file(repo / ".claude" / "LIVE_AGENT_IDS.json"),
              suite::one_agent_registry_text());
}

TEST_F(SeededHome, ThreeAgentRegistryFromOneClockReading) {
    // Floored because the stamps carry whole seconds. With readings at 10.9 s before and 11.2 s
    // after, and seeding at 11.1 s, the loop tries 10 and 11; unfloored it would try 10.9, then
    // stop at 11.9 and miss 11.
    const auto before = floor<seconds>(system_clock::now());
    suite::seed_three_agent_registry(repo);
    const auto after = system_clock::now();
    expect_two_claude_dirs();
    const std::string text = platform::read_file(repo / ".claude" / "LIVE_AGENT_IDS.json");
    ASSERT_EQ(text.size(), 203u);
    // The reading lies between before and after, to the second.
    bool found = false;
    // The full text is rebuilt from one candidate second at a time, so a match also proves that
    // all three stamps come from the same reading.
    for (auto t = before; t <= after && !found; t += seconds(1)) {
        found = text == suite::three_agent_registry_text(t);
    }
    EXPECT_TRUE(found) << text;
}

// The old content, at 500 bytes, is longer than the 93-byte registry, so a write that didn't
// truncate would leave 407 bytes of it behind.
TEST_F(SeededHome, ReplacesAnEarlierRegistry) {
    platform::create_directories(repo / ".claude");
    platform::write_file(repo / ".claude" / "LIVE_AGENT_IDS.json", std::string(500, 'x'));
    suite::seed_one_agent_registry(repo);
    EXPECT_EQ(platform::read_file(repo / ".claude" / "LIVE_AGENT_IDS.json"),
              suite::one_agent_registry_text());
}

TEST_F(SeededHome, FailsTheCaseWhenTheDirectoryCannotBeMade) {
    // A file where the repo directory should be.
    platform::write_file(repo, "not a directory");
    // The same failure is provoked directly first, to get the platform's wording for this system
    // instead of hard-coding it.
    std::string description;
    try {
        platform::create_directories(repo / ".claude");
    } catch (const platform::Error& error) {
        description = error.description();
    }
    // Empty if nothing was thrown; the tail compared below would then be just a colon and a space.
    ASSERT_FALSE(description.empty());
    try {
        suite::seed_three_agent_registry(repo);
        FAIL() << "seeding went through";
    } catch (const runner::CaseFailure& failure) {
        // The unexpected-error report ends with the platform's description.
        const std::string tail = ": " + description;
        // Guards the subtraction below: sizes are unsigned, so a shorter message would wrap round
        // and make `substr` throw.
        ASSERT_GE(failure.message.size(), tail.size());
        EXPECT_EQ(failure.message.substr(failure.message.size() - tail.size()), tail)
            << failure.message;
    }
    EXPECT_EQ(platform::read_file(repo), "not a directory");
}

// The parent directory exists here, so making it succeeds and the failure comes from writing the
// file, unlike in the test above.
TEST_F(SeededHome, FailsTheCaseWhenTheFileCannotBeWritten) {
    // A directory where the registry file should be.
    platform::create_directories(repo / ".claude" / "LIVE_AGENT_IDS.json");
    EXPECT_THROW(suite::seed_one_agent_registry(repo), runner::CaseFailure);
}

} // namespace
