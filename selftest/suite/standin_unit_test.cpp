// Pure pieces of the stand-in tool: the agent id rule, registry timestamps
// and ages, and the selection documents.
#include "standin/agent_id.h"
#include "standin/pick_spec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono;

// These table-driven tests pin exact output: each row holds an input and the text, instant or
// count expected for it. One group checks single functions on plain values, for ids, timestamps
// and ages. The other parses a registry given as JSON text and then checks either what the parser
// kept and warned about, or the document built from it. Documents are compared as dumped text, so
// key order and wording count as well as values. The current time is passed in as a fixed value,
// so no result depends on when the suite runs.
struct IdCase {
    std::string id;
    // Empty when the id is acceptable; otherwise the exact wording of the complaint.
    std::optional<std::string> problem;
};

class AgentId : public testing::TestWithParam<IdCase> {};

TEST_P(AgentId, FollowsTheRule) { EXPECT_EQ(quorl::agent_id_problem(GetParam().id), GetParam().problem); }

// A std::string and not a literal, so that "contains '.'" + only joins text; two literals could
// not be added.
const std::string only = "; only letters, digits, '_' and '-' are allowed";

// The limits sit side by side: 64 characters pass and 65 do not, and '-' is refused in front but
// accepted at the end. In "../etc/passwd" both '.' and '/' are forbidden, and the complaint names
// the '.', which comes first. A newline is reported by its code, not printed raw, and the two
// bytes of the accented letter give one complaint.
INSTANTIATE_TEST_SUITE_P(
    Ids, AgentId,
    testing::Values(
        IdCase{"doyle", std::nullopt}, IdCase{"ghost-src", std::nullopt},
        IdCase{"A_b-9", std::nullopt}, IdCase{"x", std::nullopt}, IdCase{"x-", std::nullopt},
        IdCase{"_x", std::nullopt}, IdCase{std::string(64, 'a'), std::nullopt},
        IdCase{std::string(65, 'a'), "longer than 64 characters"}, IdCase{"", "empty"},
        IdCase{"-x", "starts with '-'"}, IdCase{"../etc/passwd", "contains '.'" + only},
        IdCase{"a/b", "contains '/'" + only}, IdCase{"a\\b", "contains '\\'" + only},
        IdCase{"a b", "contains ' '" + only}, IdCase{"a.md", "contains '.'" + only},
        IdCase{"a\nb", "contains control character 0x0A" + only},
        IdCase{"caf\xC3\xA9", "contains a non-ASCII character" + only}));

struct StampCase {
    std::string text;
    // Empty when the text must be refused.
    std::optional<sys_seconds> instant;
};

class Timestamp : public testing::TestWithParam<StampCase> {};

TEST_P(Timestamp, ParsesOnlyTheRegistryForm) {
    EXPECT_EQ(quorl::parse_timestamp(GetParam().text), GetParam().instant);
}

// Pass real dates only: the conversion to sys_days does not refuse a day past the month's end but
// carries it over, so 2026-02-29 would quietly become 2026-03-01.
sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// 29 February is accepted in 2028, a leap year, and refused in 2026. Hour 24, a missing Z, a space
// for the T, a fraction of a second and a one-digit month are each refused, not repaired.
INSTANTIATE_TEST_SUITE_P(
    Stamps, Timestamp,
    testing::Values(StampCase{"2026-05-10T14:00:00Z", utc(2026, 5, 10, 14, 0, 0)},
                    StampCase{"2028-02-29T23:59:59Z", utc(2028, 2, 29, 23, 59, 59)},
                    StampCase{"2026-02-29T00:00:00Z", std::nullopt},
                    StampCase{"2026-13-01T00:00:00Z", std::nullopt},
                    StampCase{"2026-05-10T24:00:00Z", std::nullopt},
                    StampCase{"2026-05-10T14:00:00", std::nullopt},
                    StampCase{"2026-05-10 14:00:00Z", std::nullopt},
                    StampCase{"2026-05-10T14:00:00.5Z", std::nullopt},
                    StampCase{"2026-5-10T14:00:00Z", std::nullopt},
                    StampCase{"", std::nullopt}));

struct AgeCase {
    system_clock::duration age;
    const char* text;
};

class Age : public testing::TestWithParam<AgeCase> {};

TEST_P(Age, ReadsNaturally) { EXPECT_EQ(quorl::describe_age(GetParam().age), GetParam().text); }

// Ages round down to the largest whole unit: 119 seconds is 1 minute, and 23 hours 59 minutes is
// still 23 hours. Days are the largest unit, so 400 days stays in days. A negative age, from a
// stamp later than the current time, reads like a fresh one.
INSTANTIATE_TEST_SUITE_P(
    Ages, Age,
    testing::Values(AgeCase{-hours(1), "less than a minute ago"},
                    AgeCase{seconds(0), "less than a minute ago"},
                    AgeCase{seconds(59), "less than a minute ago"},
                    AgeCase{seconds(60), "1 minute ago"}, AgeCase{seconds(119), "1 minute ago"},
                    AgeCase{minutes(59) + seconds(59), "59 minutes ago"},
                    AgeCase{hours(1), "1 hour ago"}, AgeCase{hours(3) + milliseconds(750), "3 hours ago"},
                    AgeCase{hours(23) + minutes(59), "23 hours ago"}, AgeCase{days(1), "1 day ago"},
                    AgeCase{days(5) + hours(23), "5 days ago"}, AgeCase{days(400), "400 days ago"}));

std::string selection(std::string_view registry, system_clock::time_point now) {
    return quorl::selection_document(quorl::parse_registry(registry), now).dump();
}

// The extra 750 milliseconds give the clock a fraction that registry stamps cannot have, so ages
// computed from them are never whole seconds.
const auto now = utc(2026, 3, 1, 1, 30, 0) + milliseconds(750);

TEST(Selection, NoAgentOffersThreeStarters) {
    EXPECT_EQ(selection(R"({"version":2,"ids":[],"last_used":null})", now),
              R"({"kind":"prompt-new","options":[)"
              R"({"label":"repo-bug-handler","description":"Reproduces and fixes bugs reported against this repository"},)"
              R"({"label":"feature-builder","description":"Implements a feature from a short description, with tests"},)"
              R"({"label":"code-reviewer","description":"Reviews pending changes and points out problems before they land"}]})");
}

// The stamp is later than the fixed current time, which does not matter here: the document for a
// lone agent carries no age.
TEST(Selection, OneAgentIsChosen) {
    EXPECT_EQ(selection(R"({"version":2,"ids":[{"id":"doyle","last_active":"2026-05-10T14:00:00Z"}],"last_used":"doyle"})",
                        now),
              R"({"kind":"auto","id":"doyle"})");
}

// The registry order is deliberately not the expected one. From 22:30 on 28 February to 01:30 on 1
// March is 3 hours, which puts doyle first; "old", a year back, is the fourth and is dropped.
// Although last_used names doyle, the choice is still offered.
TEST(Selection, SeveralAreOfferedNewestFirstAtMostThree) {
    EXPECT_EQ(selection(R"({"version":2,"ids":[)"
                        R"({"id":"old","last_active":"2025-03-01T01:30:00Z"},)"
                        R"({"id":"deployah","last_active":"2026-02-24T01:30:00Z"},)"
                        R"({"id":"doyle","last_active":"2026-02-28T22:30:00Z"},)"
                        R"({"id":"todlando","last_active":"2026-02-28T01:30:00Z"}],"last_used":"doyle"})",
                        now),
              R"({"kind":"pick","options":[)"
              R"({"label":"doyle","description":"last active 3 hours ago"},)"
              R"({"label":"todlando","description":"last active 1 day ago"},)"
              R"({"label":"deployah","description":"last active 5 days ago"}]})");
}

// A missing time and an unreadable one cost a warning, not the entry. The two keep their registry
// order, b before a, behind c, whose age of 60.75 seconds reads as 1 minute.
TEST(Selection, AgentsWithoutReadableTimeComeLast) {
    const auto registry = quorl::parse_registry(
        R"({"version":2,"ids":[{"id":"b"},{"id":"a","last_active":"yesterday"},)"
        R"({"id":"c","last_active":"2026-03-01T01:29:00Z"}]})");
    EXPECT_EQ(registry.warnings.size(), 2u);
    EXPECT_EQ(quorl::selection_document(registry, now).dump(),
              R"({"kind":"pick","options":[)"
              R"({"label":"c","description":"last active 1 minute ago"},)"
              R"({"label":"b","description":"last active at an unknown time"},)"
              R"({"label":"a","description":"last active at an unknown time"}]})");
}

struct RegistryCase {
    // Becomes the end of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    std::string name;
    std::string text;
    std::size_t agents;
    // Compared as a whole, so both the order and the number of messages matter.
    std::vector<std::string> warnings;
};

class Registry : public testing::TestWithParam<RegistryCase> {};

TEST_P(Registry, KeepsOnlyUsableEntries) {
    const auto registry = quorl::parse_registry(GetParam().text);
    EXPECT_EQ(registry.agents.size(), GetParam().agents);
    EXPECT_EQ(registry.warnings, GetParam().warnings);
}

// The first four rows lose the whole registry with a single warning; in version_1 the entry is not
// even looked at. In bad_entries each entry is judged alone: of five, the number, the numeric id,
// the invalid id and the second "a" give one warning each, in registry order, and one agent
// remains.
INSTANTIATE_TEST_SUITE_P(
    Texts, Registry,
    testing::Values(
        RegistryCase{"not_json", "{", 0, {"the agent registry is not valid JSON; ignoring it"}},
        RegistryCase{"array", "[]", 0, {"the agent registry is not a JSON object; ignoring it"}},
        RegistryCase{"version_1", R"({"version":1,"ids":[{"id":"a"}]})", 0,
                     {"the agent registry is not version 2; ignoring it"}},
        RegistryCase{"no_ids", R"({"version":2})", 0,
                     {"the agent registry has no \"ids\" array; ignoring it"}},
        RegistryCase{"bad_entries",
                     R"({"version":2,"ids":[1,{"id":3},{"id":"../x","last_active":"2026-05-10T14:00:00Z"},)"
                     R"({"id":"a","last_active":"2026-05-10T14:00:00Z"},{"id":"a","last_active":"2026-05-10T14:00:00Z"}]})",
                     1,
                     {"ignoring a registry entry without a string \"id\"",
                      "ignoring a registry entry without a string \"id\"",
                      "ignoring a registry entry whose id is not valid: contains '.'" + only,
                      "ignoring a repeated registry entry for a"}}),
    [](const testing::TestParamInfo<RegistryCase>& info) { return info.param.name; });

// An id that breaks the rule gets the rule's complaint, while a well-formed one that is not
// registered is called unknown. Both come back as an "error" key in place of "id", under the same
// kind.
TEST(Resolve, NamesTheAgentOrTheProblem) {
    const auto registry = quorl::parse_registry(
        R"({"version":2,"ids":[{"id":"doyle","last_active":"2026-05-10T14:00:00Z"}],"last_used":"doyle"})");
    EXPECT_EQ(quorl::resolve_document(registry, "doyle").dump(), R"({"kind":"resolve","id":"doyle"})");
    EXPECT_EQ(quorl::resolve_document(registry, "ghost").dump(),
              R"({"kind":"resolve","error":"unknown agent: ghost"})");
    EXPECT_EQ(quorl::resolve_document(registry, "../etc/passwd").dump(),
              R"({"kind":"resolve","error":"invalid agent id: contains '.'; only letters, digits, '_' and '-' are allowed"})");
}

} // namespace
