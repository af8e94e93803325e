// End-to-end runs of the sample suite: whole standard output and standard
// error against the expected text, with the elapsed time, the notice's line
// and column, execution times and fatal-report positions masked.
#include "selftest/common/sample_cases.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The sample suite's own table, in table order.
const std::vector<std::string> names = selftest::sample_names();

// A value-initialised status of -1 and the -1 that run_command substitutes mean the same thing:
// there is no exit code. The tests expect 0 or 101, so a process that ended without a code fails
// the status check instead of passing for a normal exit.
struct Result {
    std::string out, err;
    int status = -1;
};

// Neutral values for everything the runner and the sample read, so the
// caller's environment does not leak in; a test's own values come after.
Env base_env() {
    // The expected texts depend on these values. With GOLDEN_NOCAPTURE at 0 a failure notice lands
    // in a block on standard output, while capture_off sets 1 and gets it on standard error.
    // GOLDEN_BACKTRACE at 0 gives the hint line that notice() expects. A new variable read by
    // sample_suite.cpp belongs here too.
    return {{"GOLDEN_NOCAPTURE", "0"}, {"GOLDEN_BACKTRACE", "0"}, {"GOLDEN_SHUFFLE", "0"},
            {"GOLDEN_ALLOW_UNSTABLE", "1"}, {"SAMPLE_FAIL", ""}, {"SAMPLE_PRINT", ""},
            {"SAMPLE_SLEEP_MS", ""}, {"SAMPLE_THROW", ""}, {"SAMPLE_BAD_UTF8", ""}};
}

// The command is taken by value, so filling in its environment leaves the caller's object alone.
// Any overrides it already carried are replaced, so extra variables must come in through env.
Result run_command(platform::Command command, const Env& env) {
    command.env_overrides = base_env();
    // A variable set by a test is then in the list twice, for example SAMPLE_FAIL from base_env()
    // and again with a case name. The tests rely on the later entry winning, so the base values
    // must stay in front.
    command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
    platform::ProcessOutput output = platform::run_process(command);
    // The output is handed on unmasked. Callers apply mask() themselves where times or positions
    // occur, which lets other tests compare the raw text.
    return {output.out, output.err, output.status.code.value_or(-1)};
}

Result run_sample(const std::vector<std::string>& args, const Env& env = {}) {
    return run_command({SAMPLE_SUITE, args, {}, std::nullopt}, env);
}

// The patterns are strict about format, so the shape of a number is still tested: "finished in
// 0.03s" becomes "finished in X.XXs", but "finished in 0.031s" stays as it is and the comparison
// fails. The directory in front of sample_suite.cpp is kept as well, which is why SAMPLE_SOURCE
// needs the platform's separator.
std::string mask(std::string text) {
    // Compiling a std::regex is costly, so the table is static and built once, on the first call.
    static const std::pair<std::regex, std::string> masks[] = {
        {std::regex(R"(finished in [0-9]+\.[0-9]{2}s)"), "finished in X.XXs"},
        {std::regex(R"(sample_suite\.cpp:[0-9]+:[0-9]+:)"), "sample_suite.cpp:L:C:"},
        {std::regex(R"( <[0-9]+\.[0-9]{3}s>)"), " <T.TTTs>"},
        {std::regex(R"(fatal error at [^\n]*:[0-9]+:[0-9]+:)"), "fatal error at POS:"},
    };
    // The masks run one after another on the result of the previous one, so a replacement must not
    // match a later pattern. regex_replace gives "$" a special meaning in the replacement, and
    // none of these contains one.
    for (const auto& [pattern, replacement] : masks) text = std::regex_replace(text, pattern, replacement);
    return text;
}

// Used where parallel cases may finish in any order. Duplicates and blank lines are kept, so a
// missing or doubled line still shows: "b\n\na\n" gives "", "a", "b". A final line break adds no
// entry, so its presence is not tested here.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Pieces of the expected text.
std::string result_line(const char* word, int passed, int failed, int ignored, int filtered) {
    // The elapsed time is already in masked form, so this only matches text that went through
    // mask(). In a full run the four counts add up to the 14 cases, as in 1 + 1 + 0 + 12 for the
    // golden_list filter. After fail-fast they do not: 2 passed and 1 failed, and the cases that
    // never finished are counted nowhere.
    return std::string("\ntest result: ") + word + ". " + std::to_string(passed) + " passed; " +
           std::to_string(failed) + " failed; " + std::to_string(ignored) + " ignored; 0 measured; " +
           std::to_string(filtered) + " filtered out; finished in X.XXs\n\n";
}

// "test NAME ... STATUS\n" for every case in table order, "ok" unless given.
std::string case_lines(const std::vector<std::pair<std::string, std::string>>& statuses = {},
                       const std::string& rest = "ok") {
    std::string text;
    for (const std::string& name : names) {
        std::string status = rest;
        // The scan does not stop at a match, so the last entry for a name wins. A name that is not
        // in the table changes nothing, and a misspelt one therefore shows up as an "ok" line in
        // the expected text.
        for (const auto& [n, s] : statuses)
            if (n == name) status = s;
        text += "test " + name + " ... " + status + "\n";
    }
    return text;
}

// This string, names and running14 must be defined above rows. Objects at namespace scope in one
// file are initialised in order of definition, and the initialiser of rows already calls helpers
// that read them.
const std::string hint =
    "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";

// Notices name the source with the platform's separator.
#ifdef _WIN32
#define SAMPLE_SOURCE "selftest\\runner\\sample_suite.cpp"
#else
// A macro rather than a std::string, because it is joined to neighbouring literals at compile
// time, as in SAMPLE_SOURCE ":L:C".
#define SAMPLE_SOURCE "selftest/runner/sample_suite.cpp"
#endif

// With one test thread the expected number is the case's place in the run plus one.
// golden_list_empty is fifth in the whole table and gets 6, but comes first under the golden_list
// filter and gets 2. Only the first failure of a run carries the hint, so a second notice passes
// first = false. The default message is the one sample_suite.cpp gives to raise_failure; the row
// for a thrown exception passes its own place and message.
std::string notice(const std::string& name, int thread, bool first = true,
                   const std::string& where = SAMPLE_SOURCE ":L:C",
                   const std::string& message = "sample failure") {
    return "\nthread '" + name + "' (" + std::to_string(thread) + ") failed at " + where + ":\n" +
           message + "\n" + (first ? hint : "");
}

// The output is expected to end with its own line break; the one added here then makes the blank
// line that separates blocks.
std::string block(const std::string& name, const std::string& output) {
    return "---- " + name + " stdout ----\n" + output + "\n";
}

std::string list_lines() {
    std::string text;
    for (const std::string& name : names) text += name + ": test\n";
    return text;
}

// n must not be negative, since the cast would turn it into a huge length. In
// terse_failure_after_three_passes the count is 10 because three dots and the failed case come
// first: 3 + 1 + 10 = 14.
std::string dots(int n) { return std::string(static_cast<std::size_t>(n), '.'); }

// One run of the suite: args and env go in, and the other three fields are compared in full. Rows
// are filled by position, so the order of the fields matters.
struct Row {
    // Becomes part of the test's name, so it must be unique among the rows and consist of letters,
    // digits and underscores; GoogleTest rejects other names.
    const char* label;
    std::vector<std::string> args;
    Env env;
    std::string out;
    std::string err;
    int status;
};

class SampleRun : public testing::TestWithParam<Row> {};

// The three checks do not stop at the first mismatch, so a failing row reports output, errors and
// status together. Standard error is masked too, because the notice in capture_off and the fatal
// reports carry positions.
TEST_P(SampleRun, WholeOutput) {
    const Row& row = GetParam();
    const Result result = run_sample(row.args, row.env);
    EXPECT_EQ(mask(result.out), row.out);
    EXPECT_EQ(mask(result.err), row.err);
    EXPECT_EQ(result.status, row.status);
}

// The count is written out here, in the "ok" totals and in the listing rows, while the names come
// from the table. Adding a sample case means changing these numbers, and the thread numbers of
// cases that come after it.
const std::string running14 = "\nrunning 14 tests\n";

// Some inputs are there to prove that something does not happen. bench_reports_all_ignored asks
// golden_list_empty to fail, yet expects 14 ignored and status 0, so it would break if the case
// body ran. fail_fast_stops_after_first_failure names two failing cases and expects only the
// earlier one in the report.
const Row rows[] = {
    {"serial_all_pass", {"--test-threads=1"}, {},
     running14 + case_lines() + result_line("ok", 14, 0, 0, 0), "", 0},

    {"serial_one_failure", {"--test-threads=1"}, {{"SAMPLE_FAIL", "golden_list_empty"}},
     running14 + case_lines({{"golden_list_empty", "FAILED"}}) + "\nfailures:\n\n" +
         block("golden_list_empty", notice("golden_list_empty", 6)) +
         "\nfailures:\n    golden_list_empty\n" + result_line("FAILED", 13, 1, 0, 0),
     "", 101},

    // The shuffle puts golden_list_empty first: the blocks keep the order in
    // which the cases finished, the names are sorted.
    {"two_failures_names_sorted",
     {"-Z", "unstable-options", "--shuffle-seed=4", "--test-threads=1", "--exact",
      "fork_invalid_src_id_rejected", "golden_list_empty"},
     {{"SAMPLE_FAIL", "fork_invalid_src_id_rejected,golden_list_empty"}},
     "\nrunning 2 tests (shuffle seed: 4)\ntest golden_list_empty ... FAILED\n"
     "test fork_invalid_src_id_rejected ... FAILED\n\nfailures:\n\n" +
         block("golden_list_empty", notice("golden_list_empty", 2)) +
         block("fork_invalid_src_id_rejected", notice("fork_invalid_src_id_rejected", 3, false)) +
         "\nfailures:\n    fork_invalid_src_id_rejected\n    golden_list_empty\n" +
         result_line("FAILED", 0, 2, 0, 12),
     "", 101},

    {"exception_fails_the_case", {"--test-threads=1", "golden_list"},
     {{"SAMPLE_THROW", "golden_list_empty"}},
     "\nrunning 2 tests\ntest golden_list_empty ... FAILED\ntest golden_list_psyches_empty ... ok\n"
     "\nfailures:\n\n" +
         block("golden_list_empty",
               notice("golden_list_empty", 2, true, "<unknown>", "sample exception")) +
         "\nfailures:\n    golden_list_empty\n" + result_line("FAILED", 1, 1, 0, 12),
     "", 101},

    {"terse_failure_after_three_passes", {"-q", "--test-threads=1"},
     {{"SAMPLE_FAIL", "golden_context_save"}},
     running14 + "... 3/14\ngolden_context_save --- FAILED\n" + dots(10) + "\nfailures:\n\n" +
         block("golden_context_save", notice("golden_context_save", 5)) +
         "\nfailures:\n    golden_context_save\n" + result_line("FAILED", 13, 1, 0, 0),
     "", 101},

    {"terse_all_pass", {"--format=terse", "--test-threads=1"}, {},
     running14 + dots(14) + result_line("ok", 14, 0, 0, 0), "", 0},

    {"show_output",
     {"--show-output", "--test-threads=1", "golden_list"},
     {{"SAMPLE_PRINT", "golden_list_psyches_empty:two\nlines\n"}},
     "\nrunning 2 tests\ntest golden_list_empty ... ok\ntest golden_list_psyches_empty ... ok\n"
     "\nsuccesses:\n\n" +
         block("golden_list_psyches_empty", "two\nlines\n") +
         "\nsuccesses:\n    golden_list_empty\n    golden_list_psyches_empty\n" +
         result_line("ok", 2, 0, 0, 12),
     "", 0},

    {"invalid_utf8_shown_with_replacement",
     {"--show-output", "--test-threads=1", "--exact", "golden_list_empty"},
     {{"SAMPLE_BAD_UTF8", "golden_list_empty"}},
     "\nrunning 1 test\ntest golden_list_empty ... ok\n\nsuccesses:\n\n" +
         block("golden_list_empty", "bad \xEF\xBF\xBD\xEF\xBF\xBD end\n") +
         "\nsuccesses:\n    golden_list_empty\n" + result_line("ok", 1, 0, 0, 13),
     "", 0},

    {"bench_reports_all_ignored", {"--bench", "--test-threads=1"},
     {{"SAMPLE_FAIL", "golden_list_empty"}},
     running14 + case_lines({}, "ignored") + result_line("ok", 0, 0, 14, 0), "", 0},

    {"bench_with_test_runs_cases", {"--bench", "--test", "--test-threads=1"}, {},
     running14 + case_lines() + result_line("ok", 14, 0, 0, 0), "", 0},

    {"fail_fast_stops_after_first_failure",
     {"-Z", "unstable-options", "--fail-fast", "--test-threads=1"},
     {{"SAMPLE_FAIL", "golden_clear_psyche_none,golden_list_empty"}},
     running14 + "test fork_invalid_src_id_rejected ... ok\ntest fork_no_context_exits_1 ... ok\n"
                 "test golden_clear_psyche_none ... FAILED\n\nfailures:\n\n" +
         block("golden_clear_psyche_none", notice("golden_clear_psyche_none", 4)) +
         "\nfailures:\n    golden_clear_psyche_none\n" + result_line("FAILED", 2, 1, 0, 0),
     "", 101},

    // In parallel the run stops at the first failure without waiting for the
    // case that is still running (it would sleep for a minute).
    {"fail_fast_parallel_does_not_wait",
     {"-Z", "unstable-options", "--fail-fast", "--test-threads=2"},
     {{"SAMPLE_FAIL", "fork_invalid_src_id_rejected"},
      {"SAMPLE_SLEEP_MS", "fork_no_context_exits_1:60000"}},
     running14 + "test fork_invalid_src_id_rejected ... FAILED\n\nfailures:\n\n" +
         block("fork_invalid_src_id_rejected", notice("fork_invalid_src_id_rejected", 2)) +
         "\nfailures:\n    fork_invalid_src_id_rejected\n" + result_line("FAILED", 0, 1, 0, 0),
     "", 101},

    {"select_one", {"--test-threads=1", "--exact", "golden_list_empty"}, {},
     "\nrunning 1 test\ntest golden_list_empty ... ok\n" + result_line("ok", 1, 0, 0, 13), "", 0},

    {"select_none", {"--test-threads=1", "no_such_case"}, {},
     "\nrunning 0 tests\n" + result_line("ok", 0, 0, 0, 14), "", 0},

    {"select_none_parallel", {"--test-threads=4", "no_such_case"}, {},
     "\nrunning 0 tests\n" + result_line("ok", 0, 0, 0, 14), "", 0},

    // Without capture the output goes straight out: after the open line on
    // standard output, the notice on standard error; no output blocks.
    {"capture_off", {"--test-threads=1", "golden_list"},
     {{"GOLDEN_NOCAPTURE", "1"},
      {"SAMPLE_PRINT", "golden_list_empty:hello\n"},
      {"SAMPLE_FAIL", "golden_list_psyches_empty"}},
     "\nrunning 2 tests\ntest golden_list_empty ... hello\nok\n"
     "test golden_list_psyches_empty ... FAILED\n\nfailures:\n\nfailures:\n"
     "    golden_list_psyches_empty\n" +
         result_line("FAILED", 1, 1, 0, 12),
     notice("golden_list_psyches_empty", 3), 101},

    {"report_time_tag",
     {"-Z", "unstable-options", "--report-time", "--test-threads=1", "--exact",
      "golden_list_empty"},
     {},
     "\nrunning 1 test\ntest golden_list_empty ... ok <T.TTTs>\n" + result_line("ok", 1, 0, 0, 13),
     "", 0},

    // The limit is far above what the other case takes, even on a loaded
    // machine; the sleep reaches it, which fails the case whatever the load.
    {"ensure_time_fails_slow_case",
     {"-Z", "unstable-options", "--ensure-time", "--test-threads=1", "golden_list"},
     {{"GOLDEN_TIME_INTEGRATION", "1500,3000"}, {"SAMPLE_SLEEP_MS", "golden_list_psyches_empty:3000"}},
     "\nrunning 2 tests\ntest golden_list_empty ... ok <T.TTTs>\n"
     "test golden_list_psyches_empty ... FAILED (time limit exceeded) <T.TTTs>\n"
     "\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n"
     "    golden_list_psyches_empty\n" +
         result_line("FAILED", 1, 1, 0, 12),
     "", 101},

    // Terse lists failures only: a time-limit failure leaves the section bare.
    {"ensure_time_terse",
     {"-Z", "unstable-options", "--ensure-time", "-q", "--test-threads=1", "golden_list"},
     {{"GOLDEN_TIME_INTEGRATION", "1500,3000"}, {"SAMPLE_SLEEP_MS", "golden_list_psyches_empty:3000"}},
     "\nrunning 2 tests\n. 1/2\ngolden_list_psyches_empty --- FAILED\n\nfailures:\n\nfailures:\n" +
         result_line("FAILED", 1, 1, 0, 12),
     "", 101},

    {"list_pretty", {"--list"}, {}, list_lines() + "\n14 tests, 0 benchmarks\n", "", 0},
    {"list_junit_lists_like_pretty", {"-Z", "unstable-options", "--list", "--format=junit"}, {},
     list_lines() + "\n14 tests, 0 benchmarks\n", "", 0},
    {"list_terse", {"--list", "-q"}, {}, list_lines(), "", 0},
    {"list_one", {"--list", "--exact", "golden_list_empty"}, {},
     "golden_list_empty: test\n\n1 test, 0 benchmarks\n", "", 0},
    {"list_none", {"--list", "nothing"}, {}, "0 tests, 0 benchmarks\n", "", 0},

    {"rejected_command_line", {"--frobnicate"}, {}, "", "error: Unrecognized option: 'frobnicate'\n",
     101},
    {"fatal_environment_value", {}, {{"GOLDEN_TEST_THREADS", "many"}}, "",
     "fatal error at POS:\nGOLDEN_TEST_THREADS is `many`, should be a positive integer.\n", 101},
#ifndef _WIN32 // a Windows command line is UTF-16 and cannot carry the byte
    {"argument_not_unicode", {"golden\xff"}, {}, "",
     "fatal error at POS:\nargument 1 is not valid Unicode\n", 101},
#endif
};

INSTANTIATE_TEST_SUITE_P(Runs, SampleRun, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.label; });

// Four threads make the order of the case lines unpredictable, so only the set of lines is
// compared. Lines mixed together by two threads would still fail the test.
TEST(SampleRunParallel, SameLinesAsSerialInAnyOrder) {
    const Result result = run_sample({"--test-threads=4"});
    EXPECT_EQ(sorted_lines(mask(result.out)),
              sorted_lines(running14 + case_lines() + result_line("ok", 14, 0, 0, 0)));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// Checks the report in two parts: the failure section must match exactly and end the output, while
// the two case lines before it may come in either order.
TEST(SampleRunParallel, FailureSectionAfterTheCaseLines) {
    const Result result =
        run_sample({"--test-threads=3", "golden_list"}, {{"SAMPLE_FAIL", "golden_list_empty"}});
    const std::string out = mask(result.out);
    const std::string tail = "\nfailures:\n\n" + block("golden_list_empty", notice("golden_list_empty", 2)) +
                             "\nfailures:\n    golden_list_empty\n" + result_line("FAILED", 1, 1, 0, 12);
    // Must stop the test when it fails: the sizes are unsigned, so the subtraction below would
    // wrap round and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(sorted_lines(out.substr(0, out.size() - tail.size())),
              sorted_lines("\nrunning 2 tests\ntest golden_list_empty ... FAILED\n"
                           "test golden_list_psyches_empty ... ok\n"));
    EXPECT_EQ(result.status, 101);
}

// The stack frames are not compared; the test looks for the notice up to the "stack backtrace:"
// heading and for the absence of the hint. The whole output is printed on failure so the frames
// can be read.
TEST(SampleRunBacktrace, VariableReplacesTheHintWithABacktrace) {
    const Result result = run_sample({"--test-threads=1", "--exact", "golden_list_empty"},
                                     {{"SAMPLE_FAIL", "golden_list_empty"}, {"GOLDEN_BACKTRACE", "1"}});
    const std::string out = mask(result.out);
    const std::string head = "\nthread 'golden_list_empty' (2) failed at "
                             SAMPLE_SOURCE ":L:C:\nsample failure\nstack backtrace:\n";
    EXPECT_NE(out.find(head), std::string::npos) << out;
    EXPECT_EQ(out.find("note: run with"), std::string::npos) << out;
    EXPECT_EQ(result.status, 101);
}

class LogFileRun : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the directories are not shared and
    // tests may reuse file names.
    platform::TempDir dir = platform::TempDir::create();
    // Only builds the text for the command line and creates nothing, so path("missing/run.log")
    // can name a directory that does not exist.
    std::string path(const char* name) { return platform::path_to_utf8(dir.path() / name); }
};

TEST_F(LogFileRun, OneLinePerOutcomeInOutcomeOrder) {
    const std::string log = path("run.log");
    // The expected log below holds just the two outcome lines, so this old text would show up if
    // the runner appended instead of starting the file afresh.
    platform::write_file(dir.path() / "run.log", "old contents that must go\n");
    const Result result = run_sample({"--logfile", log, "--test-threads=1", "golden_list"},
                                     {{"SAMPLE_FAIL", "golden_list_empty"}});
    EXPECT_EQ(platform::read_file(dir.path() / "run.log"),
              "failed golden_list_empty\nok golden_list_psyches_empty\n");
    // The warning is expected without a line break at its end, which is why the error text in
    // LogThatCannotBeCreatedEndsTheRun follows it directly.
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
    EXPECT_EQ(result.status, 101);
}

TEST_F(LogFileRun, TimesAndIgnoredCases) {
    const std::string log = path("timed.log");
    Result result = run_sample({"-Z", "unstable-options", "--report-time", "--logfile=" + log,
                                "--test-threads=1", "--exact", "golden_list_empty"});
    EXPECT_EQ(mask(platform::read_file(dir.path() / "timed.log")), "ok golden_list_empty <T.TTTs>\n");
    EXPECT_EQ(result.status, 0);

    // Writes to the same file as the run above, so the timed line must be gone. There is no
    // --report-time here and the lines carry no time, hence no mask().
    result = run_sample({"--bench", "--logfile=" + log, "--test-threads=1", "golden_list"});
    EXPECT_EQ(platform::read_file(dir.path() / "timed.log"),
              "ignored golden_list_empty\nignored golden_list_psyches_empty\n");
    EXPECT_EQ(result.status, 0);
}

// Nothing runs in a listing, so the log has "test" in front of each name where a run would write
// an outcome such as "ok" or "failed". The filter applies to the log as well.
TEST_F(LogFileRun, ListingLogsEveryListedCase) {
    const std::string log = path("list.log");
    const Result result = run_sample({"--list", "--logfile", log, "golden_list"});
    EXPECT_EQ(result.out,
              "golden_list_empty: test\ngolden_list_psyches_empty: test\n\n2 tests, 0 benchmarks\n");
    EXPECT_EQ(platform::read_file(dir.path() / "list.log"),
              "test golden_list_empty\ntest golden_list_psyches_empty\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(LogFileRun, LogThatCannotBeCreatedEndsTheRun) {
    const std::string log = path("missing/run.log");
    // A run and a listing must fail in the same way, with the same "when listing tests" wording.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--logfile", log, "--test-threads=1"},
          std::vector<std::string>{"--logfile", log, "--list"}}) {
        const Result result = run_sample(args);
        // Not even the "running" line may appear: the log has to be opened before anything is
        // printed.
        EXPECT_EQ(result.out, "");
#ifdef _WIN32
        // The description is the system's own wording there.
        EXPECT_EQ(result.err.rfind("warning: `--logfile` is deprecated"
                                   "error: io error when listing tests: ", 0), 0u) << result.err;
#else
        EXPECT_EQ(result.err, "warning: `--logfile` is deprecated"
                              "error: io error when listing tests: No such file or directory (os error 2)\n");
#endif
        EXPECT_EQ(result.status, 101);
    }
}

#ifndef _WIN32
// Colour comes from the terminal description named by TERM, even into a pipe
// with --color=always; without a usable description the text stays plain.
TEST(Colour, StatusAndResultWordsOnly) {
    const std::vector<std::string> args = {"--color=always", "--test-threads=1", "golden_list"};
    const Env failing = {{"SAMPLE_FAIL", "golden_list_psyches_empty"}};
    // A hex escape takes in as many hex digits as follow it; "[" and "(" are not hex digits, so
    // each one ends after 1b.
    const std::string green = "\x1b[32m", red = "\x1b[31m", reset = "\x1b(B\x1b[m";
    Env env = failing;
    env.emplace_back("TERM", "xterm");
    Result result = run_sample(args, env);
    EXPECT_EQ(mask(result.out),
              "\nrunning 2 tests\ntest golden_list_empty ... " + green + "ok" + reset +
                  "\ntest golden_list_psyches_empty ... " + red + "FAILED" + reset + "\n\nfailures:\n\n" +
                  block("golden_list_psyches_empty", notice("golden_list_psyches_empty", 3)) +
                  "\nfailures:\n    golden_list_psyches_empty\n\ntest result: " + red + "FAILED" + reset +
                  ". 1 passed; 1 failed; 0 ignored; 0 measured; 12 filtered out; finished in X.XXs\n\n");

    // env starts again from failing, so the TERM=xterm entry of the run above is gone rather than
    // followed by a second one.
    for (const char* term : {"", "dumb"}) {
        env = failing;
        env.emplace_back("TERM", term);
        result = run_sample(args, env);
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << term;
        EXPECT_EQ(result.status, 101);
    }

    // auto: never on a pipe.
    env = failing;
    // TERM is the value that produced colour above, so plain text here can only come from leaving
    // out --color=always.
    env.emplace_back("TERM", "xterm");
    result = run_sample({"--test-threads=1", "golden_list"}, env);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

// Standard output is a pipe nobody reads: the first write fails with EPIPE
// (SIGPIPE is ignored), and the run ends with the io error, not a signal.
Result run_with_closed_stdout(const std::vector<std::string>& args) {
    // Opening a FIFO for writing waits for a reader, so descriptor 3 opens it both ways first,
    // then 4 opens it for writing, and closing 3 removes the only reader. The order cannot change.
    // After -c and the script, SAMPLE_SUITE becomes $0 and the appended args become "$@". The
    // final exec replaces the shell, so the status that comes back is the suite's own.
    std::vector<std::string> sh_args = {
        "-c",
        "d=$(mktemp -d) && mkfifo \"$d/p\" && exec 3<>\"$d/p\" 4>\"$d/p\" 3<&- && rm -r \"$d\" && "
        "exec \"$0\" \"$@\" >&4 4>&-",
        SAMPLE_SUITE};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return run_command({"sh", sh_args, {}, std::nullopt}, {});
}

// Serial run, parallel run, listing and help are each tried, since each of them prints to standard
// output.
TEST(ClosedStdout, RunAndListingEndWithTheIoError) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--test-threads=1"}, std::vector<std::string>{"--test-threads=3"},
          std::vector<std::string>{"--list"}, std::vector<std::string>{"--help"}}) {
        const Result result = run_with_closed_stdout(args);
        // The suite writes to the FIFO and not to the pipe that run_process reads, so nothing can
        // arrive here.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: io error when listing tests: Broken pipe (os error 32)\n");
        // Shows that the process exited by itself; without an exit code the status would be -1.
        EXPECT_EQ(result.status, 101);
    }
}
#endif

} // namespace
