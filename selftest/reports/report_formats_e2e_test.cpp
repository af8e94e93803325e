// End to end: the sample suite (the runner tests' own table, behaviour chosen
// by variables) and the suite itself run with --format json and --format
// junit; whole outputs are compared where they are fixed, and consumers read
// the rest.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "selftest/common/expected_cases.h"
#include "selftest/common/sample_cases.h"

namespace {

// Names are held as owned strings, so expected lines can be built by plain concatenation and
// compared with names parsed from the output.
struct TableEntry {
    std::string name;
    unsigned line;
};

// A table as the runner lists it: its entries in order, and its source file
// as it stands in a JSON string.
struct ListedTable {
    // The order is part of the expectation: listings and one-thread runs are compared with these
    // entries from first to last.
    std::vector<TableEntry> entries;
    std::string source_path_json;
};

// A path with its backslashes escaped as in a JSON string.
std::string json_path(std::string_view path) {
    // Only backslashes are doubled: tests\golden_live.cpp becomes tests\\golden_live.cpp. A quote
    // or control character would pass through unchanged, so the path must hold none.
    std::string escaped;
    for (const char c : path) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Works for any range whose elements have a name and a line, so the sample table and the suite's
// table need not share a type.
template <typename Entries>
ListedTable listed_table(const Entries& entries, std::string_view source_file) {
    ListedTable t;
    for (const auto& e : entries) t.entries.push_back({std::string(e.name), e.line});
    t.source_path_json = json_path(source_file);
    return t;
}

// The sample suite's table, in table order.
const ListedTable sample = listed_table(selftest::sample_cases, selftest::sample_source_file);
// This reference and the size below are initialised after sample because they stand after it;
// moving them above it would read an object not yet built.
const std::vector<TableEntry>& table = sample.entries;
const std::size_t sample_size = table.size();

// The suite's cases as its self-tests expect them.
const ListedTable suite_cases = listed_table(selftest::expected_cases, selftest::case_source_file);
const std::string suite_count = std::to_string(selftest::case_count);

using Env = std::vector<std::pair<std::string, std::string>>;

// Each child gets the same two settings first, with the caller's pairs appended after them. The
// tests that compare whole outputs in table order count on a run that isn't shuffled unless its
// arguments ask for it.
platform::ProcessOutput run_program(std::string program, std::vector<std::string> args, Env env) {
    platform::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    cmd.env_overrides = {{"GOLDEN_ALLOW_UNSTABLE", "1"}, {"GOLDEN_SHUFFLE", "0"}};
    // Env is taken by value, so moving the pairs out leaves the caller's own list untouched.
    for (auto& kv : env) cmd.env_overrides.push_back(std::move(kv));
    return platform::run_process(cmd);
}

platform::ProcessOutput run_sample(std::vector<std::string> args, Env env = {}) {
    return run_program(SAMPLE_SUITE, std::move(args), std::move(env));
}

// The suite itself, against the stand-in tool.
platform::ProcessOutput run_suite(std::vector<std::string> args) {
    return run_program(GOLDEN_LIVE, std::move(args), {{"QUORL_BINARY", QUORL_PATH}});
}

// Each line keeps its newline, and a last piece without one is kept as it is, so joining the
// result gives the text back: "a\nb" yields "a\n" and "b". Empty text yields no lines, which is
// why callers check before using back().
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl + 1 - pos));
    if (pos < text.size()) lines.push_back(text.substr(pos));
    return lines;
}

// A seconds value: a plain decimal, no exponent, no trailing zeros.
bool is_seconds_value(const std::string& s) {
    // Built once and reused, as compiling a regex is costly. It accepts 0, 12 and 0.25, and
    // rejects 01, 1., 1.50, 0.0 and 1e-3.
    static const std::regex form("(0|[1-9][0-9]*)(\\.[0-9]*[1-9])?");
    return std::regex_match(s, form);
}

// The run-finish line without its exec_time value, which is measured; checks
// the value's form on the way.
std::string without_exec_time(const std::string& line) {
    // The last occurrence is taken because the key closes the line. A line without the key comes
    // back unchanged, so the caller's comparison then fails and shows it.
    const std::string key = ", \"exec_time\": ";
    const auto at = line.rfind(key);
    if (at == std::string::npos) return line;
    // The value runs up to the space before the closing brace: an ending of "exec_time": 0.012 }
    // becomes "exec_time": T }.
    const auto end = line.find(' ', at + key.size());
    const std::string value = line.substr(at + key.size(), end - at - key.size());
    EXPECT_TRUE(is_seconds_value(value)) << line;
    return line.substr(0, at + key.size()) + "T" + line.substr(end);
}

// Here the event comes before the name, while outcome lines put the name first. The prefix given
// to names_in relies on this to pick start events only.
std::string started(const std::string& name) {
    return "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" + name + "\" }\n";
}

// An outcome with no stdout or exec_time field; comparing a whole line with it also proves those
// fields absent. The name is inserted unescaped, which suits plain identifiers.
std::string outcome_ok(const std::string& name) {
    return "{ \"type\": \"test\", \"name\": \"" + name + "\", \"event\": \"ok\" }\n";
}

// The one-argument spelling. Some tests pass -Z and unstable-options as two arguments instead, so
// both forms are exercised.
const std::string unstable = "-Zunstable-options";

// Builds the whole expected listing: an opening event, one line per entry, and a closing count. A
// case starts and ends on the same line, and its end column is 4 plus the name's length, so
// golden_list_empty with 17 characters ends at 21.
std::string json_listing(const ListedTable& listed) {
    std::string want = "{ \"type\": \"suite\", \"event\": \"discovery\" }\n";
    const std::string& source_path_json = listed.source_path_json;
    for (const auto& c : listed.entries) {
        const std::string line = std::to_string(c.line);
        want += "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"" + std::string(c.name) +
                "\", \"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"" +
                source_path_json + "\", \"start_line\": " + line + ", \"start_col\": 4, \"end_line\": " +
                line + ", \"end_col\": " + std::to_string(4 + std::string(c.name).size()) + " }\n";
    }
    const std::string count = std::to_string(listed.entries.size());
    want += "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": " + count +
            ", \"benchmarks\": 0, \"total\": " + count + ", \"ignored\": 0 }\n";
    return want;
}

TEST(JsonEndToEnd, ListingWritesTheDiscoveryEvents) {
    const auto r = run_sample({"--list", "--format", "json", "-Z", "unstable-options"});
    EXPECT_EQ(r.out, json_listing(sample));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status.code, 0);
}

// The filter matches two of the 14 cases, giving four lines: the opening event, two cases and the
// closing count. The closing line must say 2, not the table's size.
TEST(JsonEndToEnd, FilteredListingCountsOnlyTheListed) {
    const auto r = run_sample({"--list", "--format", "json", unstable, "golden_list"});
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[1].find("\"name\": \"golden_list_empty\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"name\": \"golden_list_psyches_empty\""), std::string::npos);
    EXPECT_EQ(lines[3], "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, "
                        "\"benchmarks\": 0, \"total\": 2, \"ignored\": 0 }\n");
}

// With junit, --list gives plain text rather than XML: one line per case, a blank line, then the
// totals. The literal 14 has to change along with the sample table.
TEST(JunitEndToEnd, ListingUsesThePrettyListing) {
    const auto r = run_sample({"--list", "--format", "junit", unstable});
    std::string want;
    for (const auto& c : table) want += std::string(c.name) + ": test\n";
    want += "\n14 tests, 0 benchmarks\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status.code, 0);
}

TEST(JsonEndToEnd, SerialRunOfPassingCases) {
    // A case that prints still gets no stdout part while it passes.
    const auto r = run_sample({"--format", "json", unstable, "--test-threads", "1"},
                              {{"SAMPLE_PRINT", "golden_list_empty:hello\n"}});
    std::string want = "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 14 }\n";
    for (const auto& c : table) want += started(c.name) + outcome_ok(c.name);
    want += "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 14, \"failed\": 0, \"ignored\": 0, "
            "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": T }\n";
    // Only the last line holds a measured value, so it alone is normalised before the lines are
    // joined again. Comparing one joined string checks order, count and content together.
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    lines.back() = without_exec_time(lines.back());
    std::string got;
    for (const auto& l : lines) got += l;
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.status.code, 0);
}

TEST(JsonEndToEnd, FailedCaseCarriesItsNoticeAndShowOutputAddsPassingOutput) {
    // Mixes characters JSON must escape (quote, backslash, tab, newline) with markup that means
    // something only in XML and must come through JSON unchanged. It holds no semicolon, since
    // that separates the entries of SAMPLE_PRINT below.
    const std::string printed = "quote \" backslash \\ tab \t ]]> <?x?> done\n";
    for (const bool show : {false, true}) {
        // With two threads the lines of different cases may interleave, so the loop below judges
        // each line by its own name and never by its position.
        std::vector<std::string> args = {"--format", "json", unstable, "--test-threads", "2"};
        if (show) args.push_back("--show-output");
        const auto r = run_sample(args, {{"SAMPLE_FAIL", "golden_unknown_cmd"},
                                         {"SAMPLE_PRINT", "golden_unknown_cmd:before failing\n;"
                                                          "golden_list_empty:" + printed}});
        EXPECT_EQ(r.status.code, 101);
        const auto lines = lines_of(r.out);
        // One opening and one closing suite line, plus a start and an outcome for each case: 2 + 2
        // * 14 = 30.
        ASSERT_EQ(lines.size(), 2 + 2 * sample_size) << r.out;
        std::vector<std::string> outcome_names;
        for (const auto& line : lines) {
            // Checked first because parse throws on malformed text, while this stops the test and
            // shows the offending line.
            ASSERT_TRUE(nlohmann::json::accept(line)) << line;
            const auto j = nlohmann::json::parse(line);
            if (j["type"] != "test" || j["event"] == "started") continue;
            outcome_names.push_back(j["name"]);
            if (j["name"] == "golden_unknown_cmd") {
                EXPECT_EQ(j["event"], "failed");
                // Calling rfind with position 0 tests for a prefix only. The case's text ends in
                // its own newline, and the second newline is the blank line before the notice.
                const std::string out = j["stdout"];
                // The captured output: the case's own text, then the failure notice.
                EXPECT_EQ(out.rfind("before failing\n\n", 0), 0u) << out;
                EXPECT_NE(out.find("'golden_unknown_cmd'"), std::string::npos) << out;
                EXPECT_NE(out.find("sample failure"), std::string::npos) << out;
                // Looks for a backslash followed by n: newlines in the captured text must stay
                // escaped, or one event would spread over several lines.
                EXPECT_NE(line.find("\\n"), std::string::npos);
            } else if (j["name"] == "golden_list_empty" && show) {
                // The raw line fixes the exact escaping, and the parsed value below shows that a
                // JSON reader gets the original text back.
                EXPECT_EQ(line, "{ \"type\": \"test\", \"name\": \"golden_list_empty\", \"event\": "
                                "\"ok\", \"stdout\": \"quote \\\" backslash \\\\ tab \\t ]]> <?x?> "
                                "done\\n\" }\n");
                EXPECT_EQ(j["stdout"], printed);
            } else {
                // Without --show-output, golden_list_empty lands here too, so its printed text
                // must not appear.
                EXPECT_EQ(line, outcome_ok(j["name"]));
            }
        }
        // Outcomes arrive in any order, so they are sorted before the comparison with the table.
        // This holds only while the sample table itself is in ascending name order; a new case
        // must be placed accordingly.
        std::sort(outcome_names.begin(), outcome_names.end());
        ASSERT_EQ(outcome_names.size(), sample_size);
        for (std::size_t i = 0; i < sample_size; ++i) EXPECT_EQ(outcome_names[i], table[i].name);
        EXPECT_EQ(without_exec_time(lines.back()),
                  "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 13, \"failed\": 1, "
                  "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 0, \"exec_time\": T }\n");
    }
}

// Case names in the order of their lines "test NAME ... ok" / start events.
std::vector<std::string> names_in(const std::string& out, const std::string& before,
                                  const std::string& after) {
    // A name is what stands between the prefix and the first following occurrence of the end
    // marker. Lines that have the prefix but not the marker are skipped, so other lines beginning
    // with the same word do no harm.
    std::vector<std::string> names;
    for (const auto& line : lines_of(out)) {
        if (line.rfind(before, 0) != 0) continue;
        const auto end = line.find(after, before.size());
        if (end != std::string::npos) names.push_back(line.substr(before.size(), end - before.size()));
    }
    return names;
}

TEST(JsonEndToEnd, ShuffledRunShowsTheSeedAndRunsInTheSeedsOrder) {
    const std::vector<std::string> base = {"--format", "json", unstable, "--test-threads", "1"};
    auto args = base;
    // This is 2^64 - 1, the largest 64-bit unsigned value; a seed passed through a signed or
    // floating-point type would not come back with the same digits.
    args.insert(args.end(), {"--shuffle-seed", "18446744073709551615"});
    const auto r = run_sample(args);
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 14, "
                        "\"shuffle_seed\": 18446744073709551615 }\n");
    const auto order = names_in(r.out, "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"", "\"");
    ASSERT_EQ(order.size(), sample_size);
    for (std::size_t i = 0; i < sample_size; ++i) {
        EXPECT_EQ(lines[1 + 2 * i], started(order[i]));
        EXPECT_EQ(lines[2 + 2 * i], outcome_ok(order[i]));
    }
    // The pretty report with the same seed runs the same order.
    const auto pretty = run_sample({"--test-threads", "1", "-Z", "unstable-options",
                                    "--shuffle-seed", "18446744073709551615"});
    EXPECT_EQ(names_in(pretty.out, "test ", " ... "), order);
    // Guards against a run that ignores the seed: the order checks above would also pass if both
    // runs kept the table's sorted order.
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(order, sorted);

    // A seed drawn from the clock is shown and repeats the order when passed back.
    const auto drawn = run_sample({"--format", "json", unstable, "--test-threads", "1", "--shuffle"});
    const auto first = nlohmann::json::parse(lines_of(drawn.out).at(0));
    ASSERT_TRUE(first.contains("shuffle_seed")) << drawn.out;
    // Read as unsigned 64-bit so that a seed above the signed range keeps its value when it is
    // passed back as text.
    const std::string seed = std::to_string(first["shuffle_seed"].get<std::uint64_t>());
    // Starts from base, not args, which already carries the fixed seed.
    auto again_args = base;
    again_args.insert(again_args.end(), {"--shuffle-seed", seed});
    const auto again = run_sample(again_args);
    const std::string prefix = "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"";
    EXPECT_EQ(names_in(again.out, prefix, "\""), names_in(drawn.out, prefix, "\""));
}

TEST(JsonEndToEnd, ReportTimeAddsAnExecTimeToEveryOutcome) {
    // No thread count is given, so the checks below depend on no order among the cases, only on
    // the closing line being last.
    const auto r = run_sample({"--format", "json", unstable, "--report-time", "golden_list"},
                              {{"SAMPLE_FAIL", "golden_list_psyches_empty"}});
    const auto lines = lines_of(r.out);
    // Two suite lines plus a start and an outcome for each of the two cases that match the filter.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    for (const auto& line : lines) {
        // The ordered variant keeps keys as they were written; plain nlohmann::json sorts them,
        // which would hide a change in field order.
        const auto j = nlohmann::ordered_json::parse(line);
        if (j["type"] != "test" || j["event"] == "started") continue;
        std::vector<std::string> keys;
        for (const auto& item : j.items()) keys.push_back(item.key());
        const bool failed = j["event"] == "failed";
        std::vector<std::string> want = {"type", "name", "event", "exec_time"};
        if (failed) want.push_back("stdout");
        EXPECT_EQ(keys, want);
        // The key with its quotes, colon and space is 13 characters long. The value ends at a
        // comma when stdout follows, as for the failed case, and at a space when the object
        // closes.
        const auto at = line.find("\"exec_time\": ") + 13;
        EXPECT_TRUE(is_seconds_value(line.substr(at, line.find_first_of(", ", at) - at))) << line;
    }
    // The 12 filtered out are the 14 cases less the two selected.
    EXPECT_EQ(without_exec_time(lines.back()),
              "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 1, "
              "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 12, \"exec_time\": T }\n");
}

TEST(JsonEndToEnd, BenchReportsEveryCaseIgnored) {
    // A failure is requested for one case, yet the run is expected to end ok with code 0: with
    // --bench the cases are reported as ignored and the failure never shows.
    const auto r = run_sample({"--format", "json", unstable, "--bench", "--test-threads", "1"},
                              {{"SAMPLE_FAIL", "golden_list_empty"}});
    std::string want = "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 14 }\n";
    for (const auto& c : table)
        want += started(c.name) + "{ \"type\": \"test\", \"name\": \"" + c.name +
                "\", \"event\": \"ignored\" }\n";
    want += "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 0, \"ignored\": 14, "
            "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": T }\n";
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    lines.back() = without_exec_time(lines.back());
    std::string got;
    for (const auto& l : lines) got += l;
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.status.code, 0);
}

// The cases argument is inserted as ready-made XML. The whole document is one line with a newline
// at its end, and the space before the closing bracket of the testsuite tag is part of the
// compared bytes.
std::string junit_document(std::size_t failures, std::size_t tests, std::size_t skipped,
                           const std::string& cases) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" "
           "package=\"test\" id=\"0\" errors=\"0\" failures=\"" + std::to_string(failures) +
           "\" tests=\"" + std::to_string(tests) + "\" skipped=\"" + std::to_string(skipped) +
           "\" >" + cases + "<system-out/><system-err/></testsuite></testsuites>\n";
}

TEST(JunitEndToEnd, AllPassingRunIsOneLine) {
    const auto r = run_sample({"--format", "junit", unstable, "--test-threads", "1"},
                              {{"SAMPLE_PRINT", "golden_list_empty:not shown\n"}});
    std::string cases;
    // The time is a fixed "0" in this run without --report-time, so the document can be compared
    // whole with nothing masked.
    for (const auto& c : table)
        cases += "<testcase classname=\"integration\" name=\"" + std::string(c.name) + "\" time=\"0\"/>";
    EXPECT_EQ(r.out, junit_document(0, 14, 0, cases));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status.code, 0);
}

TEST(JunitEndToEnd, BenchCountsEveryCaseSkipped) {
    // The cases count towards both tests and skipped but get no testcase element, so the output
    // has no order to depend on and needs no thread count.
    const auto r = run_sample({"--format", "junit", unstable, "--bench"});
    EXPECT_EQ(r.out, junit_document(0, 14, 14, ""));
    EXPECT_EQ(r.status.code, 0);
}

TEST(SuiteEndToEnd, JsonListing) {
    const auto r = run_suite({"--list", "--format", "json", "-Z", "unstable-options"});
    EXPECT_EQ(r.out, json_listing(suite_cases));
    EXPECT_EQ(r.status.code, 0);
    // The line of golden_list_empty as it stands.
    EXPECT_NE(r.out.find("{ \"type\": \"test\", \"event\": \"discovered\", \"name\": "
                         "\"golden_list_empty\", \"ignore\": false, \"ignore_message\": \"\", "
                         "\"source_path\": \"" + suite_cases.source_path_json +
                         "\", \"start_line\": 75, \"start_col\": 4, \"end_line\": 75, "
                         "\"end_col\": 21 }\n"),
              std::string::npos);
}

TEST(SuiteEndToEnd, JsonRunOfEveryCase) {
    // One thread keeps each start next to its outcome and the cases in table order, as the joined
    // string expects.
    const auto r = run_suite({"--format", "json", unstable, "--test-threads", "1"});
    std::string want =
        "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " + suite_count + " }\n";
    for (const auto& c : suite_cases.entries) want += started(c.name) + outcome_ok(c.name);
    want += "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": " + suite_count +
            ", \"failed\": 0, \"ignored\": 0, \"measured\": 0, \"filtered_out\": 0, \"exec_time\": T }\n";
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    lines.back() = without_exec_time(lines.back());
    std::string got;
    for (const auto& l : lines) got += l;
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.status.code, 0);
}

TEST(SuiteEndToEnd, JunitRunOfEveryCaseIsOneLine) {
    // Elements are compared in table order, hence one thread here as well.
    const auto r = run_suite({"--format", "junit", unstable, "--test-threads", "1"});
    std::string cases;
    for (const auto& c : suite_cases.entries)
        cases += "<testcase classname=\"integration\" name=\"" + c.name + "\" time=\"0\"/>";
    EXPECT_EQ(r.out, junit_document(0, selftest::case_count, 0, cases));
    EXPECT_EQ(r.status.code, 0);
}

#ifdef XMLLINT

// Binary mode keeps a carriage return before a newline intact, which the read-back check needs. A
// file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JunitEndToEnd, FailedRunIsWellFormedAndItsOutputReadsBack) {
    // Each piece is awkward in XML: "]]>" ends a CDATA section, "<?pi?>" looks like a processing
    // instruction, a bare carriage return is normalised away by parsers, and the escape character
    // is not allowed in XML 1.0 at all.
    const std::string printed = "a]]>b\n<?pi?>\r\n\x1b[1mbold\x1b[0m\n";
    const auto r = run_sample(
        {"--format", "junit", unstable, "--report-time", "--show-output", "--test-threads", "3"},
        {{"SAMPLE_FAIL", "golden_unknown_cmd,fork_no_context_exits_1"},
         {"SAMPLE_PRINT", "golden_unknown_cmd:" + printed + ";golden_list_empty:x\n"}});
    EXPECT_EQ(r.status.code, 101);
    // The first newline must be the last character, so the newlines inside the captured output
    // have to be encoded for the report to stay on one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

    // A random directory name keeps test processes running at the same time from overwriting each
    // other's files.
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("report_formats_e2e_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const auto doc = dir / "report.xml";
    // The temporary stream is closed at the end of this statement, so the document is fully on
    // disk before xmllint reads it.
    std::ofstream(doc, std::ios::binary) << r.out;
    // Runs the tool through a shell and returns its exit status with stdout and stderr together.
    // Paths are put in single quotes here; args is pasted as it is, so each XPath brings its own.
    // Just one trailing newline is removed, the one xmllint adds after a result, so text that
    // itself ends in a newline keeps it, as in the "x\n" check below.
    auto xmllint = [&](const std::string& args) {
        const auto out = dir / "out";
        const std::string cmd = std::string("'") + XMLLINT + "' " + args + " '" + doc.string() +
                                "' >'" + out.string() + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        std::string text = slurp(out);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return std::make_pair(rc, text);
    };
    // For a well-formed document --noout prints nothing, so the text must be empty as well as the
    // status zero.
    EXPECT_EQ(xmllint("--noout"), std::make_pair(0, std::string()));
    EXPECT_EQ(xmllint("--xpath 'string(//testsuite/@failures)'").second, "2");
    EXPECT_EQ(xmllint("--xpath 'count(//testcase)'").second, "14");
    EXPECT_EQ(xmllint("--xpath 'count(//testcase[@classname=\"integration\"])'").second, "14");
    EXPECT_EQ(xmllint("--xpath 'string(//testcase[@name=\"golden_list_empty\"]/system-out)'").second,
              "x\n");
    const std::string failed_out =
        xmllint("--xpath 'string(//testcase[@name=\"golden_unknown_cmd\"]/system-out)'").second;
    EXPECT_EQ(failed_out.rfind("a]]>b\n<?pi?>\r\n\\u001b[1mbold\\u001b[0m\n\n", 0), 0u) << failed_out;
    EXPECT_NE(failed_out.find("sample failure"), std::string::npos) << failed_out;
    EXPECT_EQ(xmllint("--xpath 'count(//testcase/failure[@type=\"assert\"])'").second, "2");
    // The checks since the directory was made are all EXPECT, which don't return early, so a
    // failed one still leaves the directory to be removed here.
    std::filesystem::remove_all(dir);
}

#endif // XMLLINT

} // namespace
