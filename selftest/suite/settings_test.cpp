// The suite's limits on tool runs: parsing both variables, the words that
// name a reached limit, and how the tool's streams are shown after them.
#include "suite/fixtures/tool_streams.h"
#include "suite/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "runner/variables.h"

namespace {

using namespace std::chrono_literals;
using suite::BadSetting;

// Both hints are tails of a refusal and start with the backquote that closes the quoted value. For
// `0` the whole message reads: GOLDEN_TOOL_TIMEOUT is `0`, should be a positive number of seconds.
const std::string timeout_hint = "`, should be a positive number of seconds.";
const std::string size_hint = "`, should be a positive number of bytes, optionally followed by K, M or G.";

// The parser has three answers, and each has rows here: a BadSetting with a message, an empty
// optional for no limit, or a ToolTimeout. An unset variable and an empty one both mean no limit,
// so neither is an error, while a written zero is refused.
TEST(ToolTimeout, ParsesPositiveDecimalSeconds) {
    struct Row {
        std::optional<std::string> value;
        std::optional<std::chrono::nanoseconds> expected; // nullopt: no limit
    };
    // The fraction counts digit by digit down to nanoseconds: "2.5" is 2500 ms and "1.000000001"
    // is 1000000001 ns. Leading zeros are allowed. 9223372036 is the largest whole number of
    // seconds that fits, since a signed 64-bit count of nanoseconds ends at 9223372036854775807.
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
        // This has to be an ASSERT: std::get below throws when the variant holds the other
        // alternative, and that would hide which value was refused.
        ASSERT_FALSE(std::holds_alternative<BadSetting>(parsed)) << row.value.value_or("(unset)");
        const auto& timeout = std::get<std::optional<suite::ToolTimeout>>(parsed);
        ASSERT_EQ(timeout.has_value(), row.expected.has_value()) << *row.value;
        if (timeout) {
            EXPECT_EQ(timeout->duration, *row.expected) << *row.value;
            // The text is kept as typed, beside the parsed duration, because describe_stop repeats
            // it to the user: "2.5" must come back as "2.5 s", not as 2500 ms.
            EXPECT_EQ(timeout->text, *row.value);
        }
    }
    // Signs, exponents, spaces, units, a comma and a point without digits on both sides are all
    // refused, as is a value that is not ASCII. "99999999999x" is both malformed and too large; it
    // must get the hint about form, so the form is judged before the range.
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
        // "9223372037" is one second too many, while "9223372036.9" has whole seconds that fit and
        // a fraction that goes past .854775807. The twenty-digit value does not even fit in 64
        // unsigned bits, so reading the digits must not wrap round to a small, acceptable limit.
        const auto parsed = suite::parse_tool_timeout(std::string_view(value));
        ASSERT_TRUE(std::holds_alternative<BadSetting>(parsed)) << value;
        EXPECT_EQ(std::get<BadSetting>(parsed).message,
                  "GOLDEN_TOOL_TIMEOUT is `" + std::string(value) + "`, too large: at most 9223372036.854775807 seconds.");
    }
}

// The same three answers as for the timeout, but whole numbers only, with an optional suffix that
// multiplies by a power of 1024: "10K" is 10 * 1024 = 10240.
TEST(ToolOutputLimit, ParsesBytesWithBinarySuffixes) {
    struct Row {
        std::optional<std::string> value;
        std::optional<std::uint64_t> expected;
    };
    // The last two rows sit at the top of the range. UINT64_MAX is accepted as it stands, and
    // 17179869183G is (2^34 - 1) * 2^30 = 2^64 - 2^30, the largest count of G that still fits.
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
    // A suffix is one capital letter right after the digits, so "1k", "1KB", "1 M" and "1T" fail,
    // and so does "K" without a number. Zero is refused however it is spelt, "000" and "0K"
    // included. The last row is malformed as well as too large and must get the hint about form.
    const char* const refused[] = {"0",  "0K", "-1", "+1", "K",  "1k", "1KB", "1.5M", "1 M", " 1", "1T",
                                   "abc", "1e6", "000", "99999999999999999999x"};
    for (const char* value : refused) {
        const auto parsed = suite::parse_tool_output_limit(std::string_view(value));
        ASSERT_TRUE(std::holds_alternative<BadSetting>(parsed)) << value;
        EXPECT_EQ(std::get<BadSetting>(parsed).message,
                  "GOLDEN_TOOL_OUTPUT_LIMIT is `" + std::string(value) + size_hint);
    }
    // Each value overflows at a different step: the first is UINT64_MAX + 1, the second has a
    // number that fits but a product of exactly 2^64, and the third is too large before its suffix
    // is applied. A check on the digits alone would let the second one wrap to zero.
    for (const char* value : {"18446744073709551616", "17179869184G", "99999999999999999999K"}) {
        const auto parsed = suite::parse_tool_output_limit(std::string_view(value));
        ASSERT_TRUE(std::holds_alternative<BadSetting>(parsed)) << value;
        EXPECT_EQ(std::get<BadSetting>(parsed).message,
                  "GOLDEN_TOOL_OUTPUT_LIMIT is `" + std::string(value) + "`, too large: at most 18446744073709551615 bytes.");
    }
}

TEST(ToolLimits, DescriptionsNameTheLimitReached) {
    // Value and text are given separately, as the parsers would give them. The pair shows the two
    // wordings of a size: "1000" is already a count of bytes and stands alone, while "1M" is
    // followed by its count, 1048576 bytes.
    const suite::ToolLimits plain{suite::ToolTimeout{30s, "30"}, suite::ToolOutputLimit{1000, "1000"}};
    const suite::ToolLimits suffixed{suite::ToolTimeout{2500ms, "2.5"}, suite::ToolOutputLimit{1 << 20, "1M"}};
    struct Row {
        // Points at one of the two sets of limits above, which outlive the rows.
        const suite::ToolLimits* limits;
        platform::Stopped stopped;
        // Matters only for output_limit, where it picks "standard output" or "standard error". The
        // other rows must fill it in, but their expected text names no stream.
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
    // No process is started: the output is built by hand with just the two fields that say why and
    // where the run was stopped. A new field that the description depends on has to be set here
    // too.
    for (const Row& row : rows) {
        platform::ProcessOutput output;
        output.stopped = row.stopped;
        output.over_limit = row.stream;
        EXPECT_EQ(suite::describe_stop(*row.limits, output), row.expected);
    }
}

// The label counts the bytes the tool wrote, not the characters shown, and says "byte" for exactly
// one.
TEST(ToolStreams, EachStreamUnderItsLabel) {
    struct Row {
        std::string out, err, expected;
    };
    // With "x" and "y" a line break is put after x so that the second label starts a line, but y
    // stays without one. An empty stream gets its label and no blank line. In the last row two
    // invalid bytes count as 2, though the replacement characters shown for them take six bytes in
    // UTF-8.
    const Row rows[] = {
        {"", "", "--- stdout (0 bytes) ---\n--- stderr (0 bytes) ---\n"},
        {"a\n", "b\n", "--- stdout (2 bytes) ---\na\n--- stderr (2 bytes) ---\nb\n"},
        // The stderr label always starts a line; nothing is added at the end.
        {"x", "y", "--- stdout (1 byte) ---\nx\n--- stderr (1 byte) ---\ny"},
        {"\xff\xc3", "", "--- stdout (2 bytes) ---\n\uFFFD\uFFFD\n--- stderr (0 bytes) ---\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(suite::labelled_streams(row.out, row.err), row.expected);
}

// ---- Our variables known by name ---------------------------------------------

std::vector<std::string_view> known_variables() {
    // The runner's names and the suite's are kept in separate lists and joined here, so a
    // suggestion can come from either. The result holds views, not copies, and stays valid only as
    // long as the text behind both lists.
    std::vector<std::string_view> known(runner::runner_variables().begin(), runner::runner_variables().end());
    known.insert(known.end(), suite::program_variables().begin(), suite::program_variables().end());
    return known;
}

TEST(Variables, EditDistance) {
    struct Row {
        std::string_view a, b;
        std::size_t distance;
    };
    // One step inserts, removes or replaces a character: "flaw" becomes "lawn" by dropping f and
    // adding n. Swapping two neighbours is not a step of its own, so "ab" to "ba" costs 2.
    const Row rows[] = {
        {"", "", 0}, {"abc", "", 3}, {"", "abc", 3}, {"abc", "abc", 0}, {"kitten", "sitting", 3},
        {"flaw", "lawn", 2}, {"ab", "ba", 2}, {"GOLDEN_TOOL_TIMOUT", "GOLDEN_TOOL_TIMEOUT", 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(runner::edit_distance(row.a, row.b), row.distance) << row.a << " / " << row.b;
        // The distance must not depend on which name comes first, so each row is also run the
        // other way round.
        EXPECT_EQ(runner::edit_distance(row.b, row.a), row.distance) << row.b << " / " << row.a;
    }
}

// A typo of each kind is answered by the variable meant, among all of ours.
TEST(Variables, ClosestKnownNameIsTheOneMeant) {
    struct Row {
        std::string_view typo, meant;
    };
    // The slips cover a lost letter, two letters swapped, a missing or extra underscore, an extra
    // ending and a missing word. GOLDEN_JUNIT is the furthest off: "_PATH" is five insertions, and
    // the name must still be found.
    const Row rows[] = {
        {"GOLDEN_TOOL_TIMOUT", "GOLDEN_TOOL_TIMEOUT"},          {"GOLDEN_TOOL_OUTPUT_LIMT", "GOLDEN_TOOL_OUTPUT_LIMIT"},
        {"GOLDEN_EXPLIAN", "GOLDEN_EXPLAIN"},                   {"GOLDEN_KEEPHOME", "GOLDEN_KEEP_HOME"},
        {"GOLDEN_CONFINED", "GOLDEN_CONFINE"},                  {"GOLDEN_JUNIT", "GOLDEN_JUNIT_PATH"},
        {"GOLDEN_TEST_THREAD", "GOLDEN_TEST_THREADS"},          {"GOLDEN_SHUFFLESEED", "GOLDEN_SHUFFLE_SEED"},
        {"GOLDEN_RUN_TIMEOUTS", "GOLDEN_RUN_TIMEOUT"},          {"GOLDEN_BUILDDIR", "GOLDEN_BUILD_DIR"},
        {"GOLDEN_TIME_INTEGRATON", "GOLDEN_TIME_INTEGRATION"}, {"GOLDEN_NO_CAPTURE", "GOLDEN_NOCAPTURE"},
    };
    // The search runs over the whole joined list, so a new variable whose name lies closer to one
    // of these typos makes its row fail.
    const std::vector<std::string_view> known = known_variables();
    for (const Row& row : rows) EXPECT_EQ(runner::closest_name(row.typo, known), row.meant) << row.typo;
    // With nothing to choose from the answer is an empty name, not an error.
    EXPECT_EQ(runner::closest_name("GOLDEN_X", {}), "");
}

// Two of the four names are known and give no line; the other two are reported in the order they
// were set.
TEST(Variables, OneWarningLinePerUnknownName) {
    const std::vector<std::string_view> known = known_variables();
    const std::vector<std::string> set = {"GOLDEN_EXPLAIN", "GOLDEN_EXPLIAN", "GOLDEN_BUILD_DIR", "GOLDEN_TOOL_TIMOUT"};
    EXPECT_EQ(runner::unknown_variable_warnings(set, known),
              "warning: GOLDEN_EXPLIAN is not a variable of golden_live; did you mean GOLDEN_EXPLAIN?\n"
              "warning: GOLDEN_TOOL_TIMOUT is not a variable of golden_live; did you mean GOLDEN_TOOL_TIMEOUT?\n");
    // The names are copied because the set variables are passed as owned strings while the known
    // ones are views. Feeding the known list to itself must give no output at all.
    const std::vector<std::string> only_known(known.begin(), known.end());
    EXPECT_EQ(runner::unknown_variable_warnings(only_known, known), "");
    // Bytes that are not UTF-8 are shown as U+FFFD: the line stays UTF-8.
    const std::vector<std::string> odd = {"GOLDEN_\xff"};
    // With no known names there is no suggestion, and the line ends without the "did you mean"
    // part.
    EXPECT_EQ(runner::unknown_variable_warnings(odd, {}), "warning: GOLDEN_\uFFFD is not a variable of golden_live\n");
}

// Every GOLDEN_* name the project documents or its scripts and programs read
// is known, so none of them is ever warned about: a variable added without
// its name in the list fails here.
TEST(Variables, EveryNameOfOursIsKnown) {
    namespace fs = std::filesystem;
    // The macro names a path two levels below the project's root. The folders read further down
    // are looked up from there, so moving that path breaks this line first.
    const fs::path root = fs::path(GOLDEN_CASE_SOURCE).parent_path().parent_path();
    // Placeholders that only look like variables.
    const std::set<std::string> not_variables = {
        "GOLDEN_LIVE",        // docs/benchmarks.md: a script's argument
        "GOLDEN_TOOL_TIMOUT", // README.md: the typo its warning names
    };
    // Files are sorted into two groups because each is searched with its own pattern: everything
    // that is not .cpp or .h counts as prose or script.
    std::vector<fs::path> texts = {root / "README.md"};
    std::vector<fs::path> sources;
    for (const char* folder : {"docs", "scripts", "runner", "suite"})
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || ext == ".txt") continue; // CMakeLists.txt: the build's own names
            if (ext == ".cpp" || ext == ".h") sources.push_back(entry.path());
            else texts.push_back(entry.path());
        }
    // In prose and scripts every name; in C++ the names written as a whole
    // string (the build's macros are not variables).
    const std::regex in_text("GOLDEN_[A-Z0-9_]*[A-Z0-9]"), in_source("\"(GOLDEN_[A-Z0-9_]*[A-Z0-9])\"");
    const std::vector<std::string_view> known = known_variables();
    std::size_t seen = 0;
    // The group says which part of a match is the name: 0 is the whole match, 1 leaves out the
    // quotes around a C++ string. Both patterns need a letter or digit at the end, so a bare
    // prefix such as GOLDEN_ is not taken for a name.
    const auto check = [&](const fs::path& file, const std::regex& pattern, int group) {
        // The text needs a variable of its own, since the regex iterator keeps pointing into it
        // for the whole loop.
        const std::string text = platform::read_file(file);
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
            const std::string name = (*it)[group].str();
            // Counted before the placeholders are skipped, and once for each occurrence, so it
            // measures how much was found and not how many names there are.
            ++seen;
            if (not_variables.count(name) != 0) continue;
            EXPECT_TRUE(std::find(known.begin(), known.end(), name) != known.end()) << name << " in " << file;
        }
    };
    for (const fs::path& file : texts) check(file, in_text, 0);
    for (const fs::path& file : sources) check(file, in_source, 1);
    // Without this floor the test would pass when the patterns match nothing or the files hold no
    // names.
    EXPECT_GT(seen, 50u) << "the names were not found where they are written";
}


// What went wrong with the supervisor, in the words of the case: who ended
// it, and the tool's own status where there was a tool.
TEST(Supervision, SaysWhoEndedTheSupervisor) {
    struct Row {
        platform::Supervision supervision;
        std::optional<std::string> expected;
    };
    using platform::Supervision;
    // Each kind of trouble has its own sentence, and only an intact supervisor gives no text. The
    // tool's exit code is added even when it is 0, because a tool that ended well does not make up
    // for a lost supervisor.
    const Row rows[] = {
        {Supervision::intact, std::nullopt},
        {Supervision::stopped, "the tool stopped the process that supervises it; the tool exited with 0"},
        {Supervision::killed, "the tool killed the process that supervises it; the tool exited with 0"},
        {Supervision::unanswering,
         "the process that supervises the tool stopped answering and was ended; the tool exited with 0"},
        {Supervision::failed, "the process that supervises the tool failed by itself; the tool exited with 0"},
        {Supervision::failed_early, "the process that supervises the tool failed by itself before the tool started"},
    };
    for (const Row& row : rows) {
        platform::ProcessOutput output;
        output.status.code = 0;
        output.supervision = row.supervision;
        // Here the tool never started, so there is no status to report; the expected text leaves
        // out "the tool exited with" although the code field holds 0.
        if (row.supervision == Supervision::failed_early) output.status_known = false;
        EXPECT_EQ(suite::describe_supervision(output), row.expected);
    }
}

// What went wrong with a run's supervision, in the order the failure says
// it: the supervisor, what could not be ended, what held the output from
// outside the run.
TEST(Supervision, DescriptionsNameEachTrouble) {
    // Builds an output with just the fields the description reads. The exit code is 3, unlike the
    // 0 used above, so the number in the text must come from the output.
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
    // The troubles are joined with "; " and do not depend on each other: an intact supervisor with
    // an outside holder still gives a text, and that text has no exit code, since the code belongs
    // to the supervisor's sentence. Several holders are listed with commas inside one sentence.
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
