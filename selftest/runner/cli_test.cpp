// End to end: the built sample suite's help, rejections, fatal environment
// values, listings, shuffled order and capture, compared as whole outputs.
#include "selftest/common/sample_cases.h"
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "runner/options.h"

namespace {

using Overrides = std::vector<std::pair<std::string, std::string>>;

// The sample suite's own table, in table order.
const std::vector<std::string> names = selftest::sample_names();

// One finished child process: both streams in full, and its exit code or -1 if it has none.
struct Result {
    std::string out, err;
    int status;
};

// Variables that would change the outcome are pinned; the rows add their own after these.
Result run_sample(const std::vector<std::string>& args, const Overrides& env = {}) {
    platform::Command command;
    command.program = SAMPLE_SUITE;
    command.args = args;
    // Pinning both to "0" keeps the caller's environment from switching capture off or shuffling
    // on.
    command.env_overrides = {{"GOLDEN_NOCAPTURE", "0"}, {"GOLDEN_SHUFFLE", "0"}};
    // The row's entries go last because some repeat a pinned variable. CaptureVariableAndFlags
    // sets GOLDEN_NOCAPTURE again and relies on the later entry taking effect.
    command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
    platform::ProcessOutput output = platform::run_process(command);
    // A child that ended without an exit code is reported as -1, which no test expects, so it
    // shows up as a status mismatch.
    return {std::move(output.out), std::move(output.err), output.status.code.value_or(-1)};
}

// The elapsed time is the one part of a run report that changes between runs.
std::string mask_time(const std::string& text) {
    // The pattern wants exactly two decimals: "finished in 0.01s" becomes "finished in T", while a
    // time in another format stays as it is and fails the comparison.
    static const std::regex elapsed("finished in [0-9]+\\.[0-9][0-9]s");
    return std::regex_replace(text, elapsed, "finished in T");
}

class SampleSuite : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here and googletest then leaves out the test body, so a variable set
    // by the caller gives a skip and not a misleading failure. The two variables pinned by
    // run_sample need no check.
    void SetUp() override {
        // These cannot be removed from the child's environment, only set.
        for (const char* var : {"GOLDEN_ALLOW_UNSTABLE", "GOLDEN_SHUFFLE_SEED", "GOLDEN_TIME_UNIT",
                                "GOLDEN_TIME_INTEGRATION", "GOLDEN_TIME_DOC", "GOLDEN_TEST_THREADS"})
            if (platform::env_var(var)) GTEST_SKIP() << var << " is set in this environment";
    }
};

// An empty value is enough to permit experimental options; the shuffle tests depend on that.
const Overrides allow{{"GOLDEN_ALLOW_UNSTABLE", ""}};

// Expected listing lines for table indices, in the order given. The totals line is left to the
// caller, because quiet and terse listings have none. Indices must lie inside the table, as they
// are not checked.
std::string listing(const std::vector<std::size_t>& indices) {
    std::string text;
    for (std::size_t i : indices) text += names[i] + ": test\n";
    return text;
}

std::vector<std::size_t> all_indices() {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < names.size(); ++i) all.push_back(i);
    return all;
}

// The output is compared after mask_time, so a row that expects a run report writes "finished in
// T". The environment entries come on top of the pinned ones.
struct Row {
    std::vector<std::string> args;
    Overrides env;
    std::string out, err;
    int status;
};

// The argument carries its own quotes and noun: "\"shuffle\" flag" gives: error: the "shuffle"
// flag is only accepted together with -Z unstable-options, and so on.
std::string experimental(const std::string& what) {
    return "error: the " + what +
           " is only accepted together with -Z unstable-options on a build that permits "
           "experimental options\n";
}

// In the listing rows, several filters select a case if one of them matches, and a repeated filter
// does not list it twice. "golden_list" matches entries 4 and 5 as a substring but none with
// --exact. An empty selection prints its totals without the blank line that otherwise precedes
// them. After "--" the word "--list" is a filter that matches nothing, while after --skip it is
// that option's value, so all 14 cases are listed.
TEST_F(SampleSuite, WholeOutputs) {
    // Built from the same path that run_sample launches, so a program name in the text agrees on
    // both sides.
    const std::string help = runner::help_text(SAMPLE_SUITE);
    // Two separate conditions guard experimental features. Using -Z without the variable gives
    // this message; leaving out -Z gives the experimental() message, even when the variable is
    // set.
    const std::string z_refused = "error: the option `Z` is only accepted on a build that permits "
                                  "experimental options (set GOLDEN_ALLOW_UNSTABLE)\n";
    const std::string all_listed = listing(all_indices());
    // The rows also fix which check comes first. An unknown option beats help, so "-h
    // --frobnicate" exits with 101, but help beats a bad value, so "--help --test-threads=0"
    // prints the help and exits with 0. Rejected arguments leave standard output empty.
    const std::vector<Row> rows = {
        {{"--help"}, {}, help, "", 0},
        {{"-h"}, {}, help, "", 0},
        {{"--help", "--test-threads=0"}, {}, help, "", 0},
        {{"--list", "-h", "--color=blue"}, {}, help, "", 0},
        {{"-h", "--frobnicate"}, {}, "", "error: Unrecognized option: 'frobnicate'\n", 101},
        {{"--frobnicate"}, {}, "", "error: Unrecognized option: 'frobnicate'\n", 101},
        {{"--list=1"}, {}, "", "error: Option 'list' does not take an argument\n", 101},
        {{"--skip"}, {}, "", "error: Argument to option 'skip' missing\n", 101},
        {{"--list", "--list"}, {}, "", "error: Option 'list' given more than once\n", 101},
        {{"-q", "--quiet"}, {}, "", "error: Option 'quiet' given more than once\n", 101},
        {{"--test-threads=0"}, {}, "", "error: argument for --test-threads must not be 0\n", 101},
        {{"--test-threads=-1"},
         {},
         "",
         "error: argument for --test-threads must be a number > 0 (error: invalid digit found in "
         "string)\n",
         101},
        {{"--test-threads="},
         {},
         "",
         "error: argument for --test-threads must be a number > 0 (error: cannot parse integer "
         "from empty string)\n",
         101},
        {{"--color=blue"},
         {},
         "",
         "error: argument for --color must be auto, always, or never (was blue)\n",
         101},
        {{"--format=xml"},
         {},
         "",
         "error: argument for --format must be pretty, terse, json or junit (was xml)\n",
         101},
        {{"--format=json"}, {}, "", experimental("\"json\" format"), 101},
        {{"--format=json"}, allow, "", experimental("\"json\" format"), 101},
        {{"--format=json", "-Z", "unstable-options"}, {}, "", z_refused, 101},
        {{"-Z", "foo"}, allow, "", "error: Unrecognized option to `Z`\n", 101},
        {{"--fail-fast"}, {}, "", experimental("\"fail-fast\" flag"), 101},
        {{"--shuffle"}, {}, "", experimental("\"shuffle\" flag"), 101},
        {{"--shuffle-seed", "1"}, {}, "", experimental("\"shuffle-seed\" option"), 101},
        {{"--include-ignored", "--ignored"},
         {},
         "",
         "error: the options --include-ignored and --ignored are mutually exclusive\n",
         101},
        // Listings.
        {{"--list"}, {}, all_listed + "\n14 tests, 0 benchmarks\n", "", 0},
        {{"-q", "--list"}, {}, all_listed, "", 0},
        {{"--list", "--format=terse"}, {}, all_listed, "", 0},
        {{"--list", "--bench"}, {}, all_listed + "\n14 tests, 0 benchmarks\n", "", 0},
        {{"--list", "--bench", "--test"}, {}, all_listed + "\n14 tests, 0 benchmarks\n", "", 0},
        {{"--list", "--format", "junit", "-Zunstable-options"},
         allow,
         all_listed + "\n14 tests, 0 benchmarks\n",
         "",
         0},
        {{"--list", "--exact", "golden_list_empty"},
         {},
         listing({4}) + "\n1 test, 0 benchmarks\n",
         "",
         0},
        {{"golden_list", "--list"}, {}, listing({4, 5}) + "\n2 tests, 0 benchmarks\n", "", 0},
        {{"--exact", "golden_list", "--list"}, {}, "0 tests, 0 benchmarks\n", "", 0},
        {{"-q", "--exact", "golden_list", "--list"}, {}, "", "", 0},
        {{"--list", "--ignored"}, {}, "0 tests, 0 benchmarks\n", "", 0},
        {{"--list", "golden", "--skip", "download"},
         {},
         listing({2, 3, 4, 5, 8, 9}) + "\n6 tests, 0 benchmarks\n",
         "",
         0},
        {{"--list", "zero_agents", "fork_", "fork_"},
         {},
         listing({0, 1, 13}) + "\n3 tests, 0 benchmarks\n",
         "",
         0},
        {{"--list", "--", "--list"}, {}, "0 tests, 0 benchmarks\n", "", 0},
        {{"--list", "--skip", "--list"}, {}, all_listed + "\n14 tests, 0 benchmarks\n", "", 0},
        // A run that selects nothing.
        {{"--ignored"},
         {},
         "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 14 "
         "filtered out; finished in T\n\n",
         "",
         0},
    };
    for (const Row& row : rows) {
        // The joined arguments identify the row in a failure message, since all rows share the
        // same three checks.
        std::string shown;
        for (const auto& arg : row.args) shown += " " + arg;
        const Result result = run_sample(row.args, row.env);
        EXPECT_EQ(mask_time(result.out), row.out) << "arguments:" << shown;
        EXPECT_EQ(result.err, row.err) << "arguments:" << shown;
        EXPECT_EQ(result.status, row.status) << "arguments:" << shown;
    }
}

// The fatal report's first lines are the entry's; the message ends it.
TEST_F(SampleSuite, FatalEnvironmentValues) {
    struct FatalRow {
        std::vector<std::string> args;
        Overrides env;
        std::string message;
    };
    // Each row supplies the options under which its variable matters; only GOLDEN_TEST_THREADS is
    // rejected with no options at all. "5" fails for having one number where two are needed, and
    // "9,8" because the warning time 9 exceeds the critical time 8.
    const std::vector<FatalRow> rows = {
        {{"-Zunstable-options"},
         {{"GOLDEN_ALLOW_UNSTABLE", "1"}, {"GOLDEN_SHUFFLE_SEED", "x"}},
         "GOLDEN_SHUFFLE_SEED is `x`, should be a number."},
        {{"-Zunstable-options", "--report-time"},
         {{"GOLDEN_ALLOW_UNSTABLE", "1"}, {"GOLDEN_TIME_UNIT", "5"}},
         "Duration variable GOLDEN_TIME_UNIT expected to have 2 numbers separated by comma, but "
         "got 5"},
        {{"-Zunstable-options", "--ensure-time"},
         {{"GOLDEN_ALLOW_UNSTABLE", "1"}, {"GOLDEN_TIME_INTEGRATION", "9,8"}},
         "Test execution warn time should be less or equal to the critical time"},
        {{}, {{"GOLDEN_TEST_THREADS", "0"}}, "GOLDEN_TEST_THREADS is `0`, should be a positive integer."},
    };
    for (const FatalRow& row : rows) {
        const Result result = run_sample(row.args, row.env);
        // Empty output shows that the value is rejected before the "running" line is printed.
        EXPECT_EQ(result.out, "") << row.message;
        EXPECT_NE(result.err.find(row.message + "\n"), std::string::npos) << result.err;
        // Searching backwards from position 0 can match only at the very start. Ordinary option
        // errors begin with "error: " and also exit with 101, so this check is what tells the two
        // kinds apart.
        EXPECT_EQ(result.err.rfind("error: ", 0), std::string::npos) << result.err;
        EXPECT_EQ(result.status, 101) << row.message;
    }
}

TEST_F(SampleSuite, ListingWritesTheLogFileAndTheWarning) {
    const platform::TempDir dir = platform::TempDir::create();
    const std::string log = platform::path_to_utf8(dir.path() / "list.log");
    // The file is filled beforehand so that appending would be noticed: the old line would then
    // stand before the two new ones.
    platform::write_file(dir.path() / "list.log", "old content that is truncated\n");
    const Result result = run_sample({"--list", "golden_list", "--logfile", log});
    EXPECT_EQ(result.out, listing({4, 5}) + "\n2 tests, 0 benchmarks\n");
    // The warning ends without a line break, and it does not change the exit status.
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
    EXPECT_EQ(result.status, 0);
    // The log has its own line format, "test name", while standard output shows "name: test".
    EXPECT_EQ(platform::read_file(dir.path() / "list.log"),
              "test golden_list_empty\ntest golden_list_psyches_empty\n");
}

// A serial pretty run in which every case passes, in the given order.
std::string serial_run(const std::vector<std::size_t>& order, const std::string& seed_part) {
    // The counts are fixed at 14, so the order must name every case once. The seed part brings its
    // own leading space, as in " (shuffle seed: 42)", and is empty for a run that is not shuffled.
    std::string text = "\nrunning 14 tests" + seed_part + "\n";
    for (std::size_t i : order) text += "test " + names[i] + " ... ok\n";
    return text +
           "\ntest result: ok. 14 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
           "finished in T\n\n";
}

TEST_F(SampleSuite, ShuffleSeedGivesTheRecordedOrder) {
    // The numbers are table indices, so entry 7 runs first. They pin the shuffle algorithm as well
    // as the seed: a change in either breaks recorded seeds. One thread is needed because parallel
    // cases report in the order in which they finish.
    const std::string expected =
        serial_run({7, 5, 10, 1, 13, 0, 11, 9, 12, 3, 8, 6, 4, 2}, " (shuffle seed: 42)");
    const Result by_option =
        run_sample({"-Zunstable-options", "--shuffle-seed=42", "--test-threads=1"}, allow);
    EXPECT_EQ(mask_time(by_option.out), expected);
    EXPECT_EQ(by_option.status, 0);
    // The seed variable alone turns shuffling on, although run_sample has set GOLDEN_SHUFFLE to
    // "0".
    const Result by_variable = run_sample({"-Zunstable-options", "--test-threads", "1"},
                                          {{"GOLDEN_ALLOW_UNSTABLE", ""}, {"GOLDEN_SHUFFLE_SEED", "42"}});
    EXPECT_EQ(mask_time(by_variable.out), expected);
    // Without the seed: table order.
    EXPECT_EQ(mask_time(run_sample({"--test-threads=1"}).out), serial_run(all_indices(), ""));
}

TEST_F(SampleSuite, ClockSeedIsShownAndRepeatsTheOrder) {
    // Shuffling is requested without a seed, so the run picks one that the test cannot know and
    // has to read from the report.
    const Result first = run_sample({"-Zunstable-options", "--test-threads=1"},
                                    {{"GOLDEN_ALLOW_UNSTABLE", ""}, {"GOLDEN_SHUFFLE", "yes"}});
    std::smatch match;
    // This must be an assertion that stops the test, because without a match there is no seed to
    // pass on. The match refers to the text in first.out, which has to stay alive until the seed
    // is copied.
    ASSERT_TRUE(std::regex_search(first.out, match, std::regex("\\(shuffle seed: ([0-9]+)\\)")))
        << first.out;
    const std::string seed = match[1];
    const Result again =
        run_sample({"-Zunstable-options", "--test-threads=1", "--shuffle-seed", seed}, allow);
    // The seed line is part of the comparison, so both the seed and the resulting order must
    // agree.
    EXPECT_EQ(mask_time(again.out), mask_time(first.out));
}

TEST_F(SampleSuite, CaptureVariableAndFlags) {
    struct CaptureRow {
        std::vector<std::string> extra_args;
        std::string nocapture_var;
        bool captured;
    };
    // Only "0" keeps capture on. An empty value and even "false" switch it off, and either
    // spelling of the flag wins over "0".
    const std::vector<CaptureRow> rows = {
        {{}, "0", true},
        {{}, "", false},
        {{}, "false", false},
        {{"--no-capture"}, "0", false},
        {{"--nocapture"}, "0", false},
    };
    for (const CaptureRow& row : rows) {
        std::vector<std::string> args = {"--exact", "golden_list_empty", "--test-threads=1"};
        args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
        // The sample prints HELLO from inside the chosen case. Uncaptured, it lands between "... "
        // and "ok", since a serial run writes the name before the case starts; captured, the
        // output of a passing case is dropped.
        const Result result = run_sample(args, {{"SAMPLE_PRINT", "golden_list_empty:HELLO"},
                                                {"GOLDEN_NOCAPTURE", row.nocapture_var}});
        const std::string expected =
            std::string("\nrunning 1 test\ntest golden_list_empty ... ") +
            (row.captured ? "" : "HELLO") +
            "ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 13 filtered out; "
            "finished in T\n\n";
        EXPECT_EQ(mask_time(result.out), expected) << "GOLDEN_NOCAPTURE=" << row.nocapture_var;
    }
}

} // namespace
