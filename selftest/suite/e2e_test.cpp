// The built suite, run case by case against a scriptable fake tool and the
// stand-in: every report is compared whole with the exact expected text (the
// elapsed time masked), including the position of the check that failed.
// Every run gets a fresh TMPDIR, which must be empty again afterwards: the
// sandbox home is gone whether the case passed or failed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "selftest/common/case_source.h"
#include "selftest/common/fake_script.h"
#include "selftest/common/expected_cases.h"
#include "suite/debug.h"
#include "suite/fixtures/fixtures.h"
#include "suite/fixtures/text.h"
#include "suite/json.h"

namespace fs = std::filesystem;

namespace {

// The suite's program is started as a child process by run_suite, and one of the next two paths,
// or a path made by a test, goes to it in QUORL_BINARY. No case runs inside this test process: a
// test sees a case only through the child's exit code, its two output streams and what it leaves
// on disk, or through the log written by the fake tool.
const std::string golden_live = GOLDEN_LIVE;
const std::string fake_tool = FAKE_QUORL;
const std::string standin_tool = STANDIN_QUORL;

// ---- Expected texts --------------------------------------------------------

using selftest::location;

// A run of one case leaves all the others out.
const std::string others_filtered_out = std::to_string(selftest::case_count - 1) + " filtered out";

// Each run is given GOLDEN_BACKTRACE=0 by run_suite, so failed_report expects this line directly
// after the message of the failed check.
const char* const backtrace_hint =
    "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";

// Gives the whole report of a run with one passing case. The masked time must be spelled exactly
// as mask_elapsed writes it, and the words "test result: ok" are what expect_report looks for when
// it decides that the exit status has to be 0.
std::string passed_report(std::string_view name) {
    return "\nrunning 1 test\ntest " + std::string(name) +
           " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " +
           others_filtered_out + "; finished in <T>\n\n";
}

// Gives the whole report of a run with one failing case. The name occurs four times: in the result
// line, the section heading, the thread line and the closing list. The message is followed by a
// newline of its own, so a message that already ends in one, such as stderr shown whole, gives an
// empty line before the hint, and that line is part of the comparison.
std::string failed_report(std::string_view name, std::string_view where, std::string_view message) {
    const std::string n(name);
    return "\nrunning 1 test\ntest " + n + " ... FAILED\n\nfailures:\n\n---- " + n +
           " stdout ----\n\nthread '" + n + "' (2) failed at " + std::string(where) + ":\n" +
           std::string(message) + "\n" + backtrace_hint + "\n\nfailures:\n    " + n +
           "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; " +
           others_filtered_out + "; finished in <T>\n\n";
}

// A sandbox home's path in a report, "TMP/.tmpXXXXXX", as "<HOME>".
std::string mask_home(std::string report, const std::string& tmp) {
#ifdef _WIN32
    const std::string prefix = tmp + "\\.tmp";
#else
    // The separator and the start of the home's name belong to the prefix, so the folder tmp1
    // cannot match inside a path through tmp12, and TMPDIR itself stays visible if a report names
    // it without a home.
    const std::string prefix = tmp + "/.tmp";
#endif
    // Cuts the prefix and the six characters after it: with tmp as /w/tmp1, the path
    // /w/tmp1/.tmpAb12Cd/.vesk keeps only /.vesk behind the placeholder. The position need not be
    // moved on, because the placeholder does not match the prefix and the next search goes past
    // it. The minimum keeps the count inside the text when a report breaks off within those six
    // characters.
    for (std::size_t at = 0; (at = report.find(prefix, at)) != std::string::npos;)
        report.replace(at, std::min(prefix.size() + 6, report.size() - at), "<HOME>");
    return report;
}

// Only the expected form is masked: 0.03s is replaced, while 0.3s or 1s would stay in the text and
// make the comparison fail. The format of the time is therefore still checked although its value
// is not. The pattern is static, so it is compiled once for all runs.
std::string mask_elapsed(std::string report) {
    static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
    return std::regex_replace(report, elapsed, "finished in <T>");
}

// Builds the text of a failed equality check. Without a message the first line ends after
// "failed"; with one, a colon and the message follow. The labels are aligned on their colons, two
// spaces before left and one before right, and the reports are compared to the byte. The actual
// value goes left and the expected one right.
std::string equality(std::string_view left, std::string_view right,
                     std::optional<std::string_view> message = std::nullopt) {
    std::string text = "assertion `left == right` failed";
    if (message) text += ": " + std::string(*message);
    return text + "\n  left: " + std::string(left) + "\n right: " + std::string(right);
}

// Reads the code from the golden file and returns it as text, because the rows need it twice: in
// the script line that makes the fake tool exit with it and in the expected report. A changed
// golden file then needs no change in the rows.
std::string golden_code(std::string_view name) {
    return std::to_string(suite::read_exit_code_file(suite::golden_dir() / (std::string(name) + ".exitcode")));
}

// What the JSON reader says about standard output that is not one value.
std::string reader_error(std::string_view out) {
    // Decodes and trims the bytes before parsing and returns the parser's own words, so the rows
    // do not repeat its wording. They check that the suite passes that text on, not what it says.
    // Only a JsonError is caught here; other exceptions leave the function.
    try {
        suite::JsonValue::parse(suite::trim_unicode_whitespace(suite::stream_text(out)));
    } catch (const suite::JsonError& e) {
        return e.what();
    }
    // Reached when the text is valid JSON after all. The placeholder then lands in the expected
    // report, and the row fails with a visible difference.
    return "(parsed)";
}

// The input must be valid JSON, since a JsonError is not caught here as it is in reader_error. For
// the document with only the member kind set to resolve, the result is the text Object {"kind":
// String("resolve")}, which the last selection row spells out.
std::string diagnostic_of(std::string_view out) {
    return suite::JsonValue::parse(suite::trim_unicode_whitespace(suite::stream_text(out))).diagnostic();
}

// The platform's description of a program that cannot be started.
std::string start_error(const std::string& program) {
    // Tries to start the program from this test process and keeps the description of the error.
    // The suite is expected to show the same description after its own message, so the wording of
    // the system need not be written down for each platform.
    try {
        platform::Command command;
        command.program = program;
        platform::run_process(command);
    } catch (const platform::Error& e) {
        return e.description();
    }
    // Returned if the program could be started. No report is expected to contain it, so a path
    // that unexpectedly works makes the comparison fail and does not pass unnoticed.
    return "(started)";
}

using selftest::err;
using selftest::esc;
using selftest::exit_with;
using selftest::out;
using selftest::section;

// ---- Running the suite -----------------------------------------------------

struct SuiteRun {
    // Holds no value if the suite ended without an exit code. Such a run equals neither 0 nor 101,
    // so expect_report fails it without a check of its own.
    std::optional<std::int32_t> status;
    // The name of the sandbox home is masked here as well, since it differs from run to run and
    // would make a comparison of the whole text impossible.
    std::string report; // standard output, elapsed time masked
    std::string errors; // standard error
    std::vector<std::string> left_behind; // what TMPDIR still holds afterwards
};

// Runs the suite and judges its report. GoogleTest makes a new object for each test, so every test
// has its own work folder and counts its runs from the start. Within one test each run has its own
// TMPDIR and script file, while the default working directory is shared by all runs.
class EndToEnd : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();
    // Counts the runs of this test and numbers their files. It is raised inside run_suite, so
    // before a call the coming run has the number runs + 1, and after the call that same run has
    // the number runs. The test of the tool's log depends on this.
    int runs = 0;

    // Runs the suite on one case (or all with an empty name) with the given
    // tool and fake-tool script.
    SuiteRun run_suite(std::string_view case_name, const std::string& tool,
                       const std::string& script = "",
                       std::optional<fs::path> working_dir = std::nullopt,
                       std::vector<std::string> args = {"--test-threads=1"},
                       std::vector<std::pair<std::string, std::string>> env = {}) {
        // Raised before use, so the first run gets tmp1 and script1. A number is not used twice
        // within a test, which is what makes the check for leftovers speak of one run only.
        const std::string n = std::to_string(++runs);
        const fs::path tmp = work.path() / ("tmp" + n);
        platform::create_directories(tmp);
        const fs::path script_file = work.path() / ("script" + n);
        platform::write_file(script_file, script);

        platform::Command command;
        command.program = golden_live;
        // With an empty name no filter is passed and the whole suite runs. Otherwise --exact keeps
        // a name from also selecting longer names that contain it, which would break the expected
        // "running 1 test".
        if (!case_name.empty()) {
            command.args = {"--exact", std::string(case_name)};
        }
        command.args.insert(command.args.end(), args.begin(), args.end());
        // TMPDIR on POSIX; TMP and TEMP where Windows looks.
        command.env_overrides = {
            {"TMPDIR", platform::path_to_utf8(tmp)},
            {"TMP", platform::path_to_utf8(tmp)},
            {"TEMP", platform::path_to_utf8(tmp)},
            {"QUORL_BINARY", tool},
            {"FAKE_QUORL_SCRIPT", platform::path_to_utf8(script_file)},
            {"FAKE_QUORL_PROBE", "inherited"},
            {"GOLDEN_BACKTRACE", "0"},
        };
        // The caller's variables come after the fixed ones and are meant to add to them, as the
        // row with an output limit does.
        command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
        // A directory of the test's own, so a tool that writes where it runs
        // leaves nothing in the test's working directory.
        const fs::path cwd = working_dir ? *working_dir : work.path() / "cwd";
        // Made here also when the caller names the directory. The default one is not numbered:
        // what a tool writes there in one run is still there for the later runs of the same test,
        // for example the file from the context-save row that writes to cwd.
        platform::create_directories(cwd);
        command.working_dir = platform::path_to_utf8(cwd);
        const platform::ProcessOutput output = platform::run_process(command);

        // The home is masked with the same spelling of tmp that was passed in TMPDIR. If the two
        // spellings differed, for instance by a resolved link, the prefix would not be found and
        // the random name would stay in the report. Standard error is kept as it came, for use in
        // failure messages.
        SuiteRun run{output.status.code, mask_home(mask_elapsed(output.out), platform::path_to_utf8(tmp)), output.err,
                     {}};
        // Looks only after the suite has ended, because a home in use during the run is normal.
        // Any entry counts, so a stray file is reported like a home that was not removed.
        for (const auto& entry : fs::directory_iterator(tmp))
            run.left_behind.push_back(entry.path().filename().string());
        return run;
    }

    // Compares report, exit status and leftovers of one run. The checks are not fatal, so a loop
    // over many rows goes on after a bad one and names each by its title.
    void expect_report(const SuiteRun& run, const std::string& expected, std::string_view title) {
        EXPECT_EQ(run.report, expected) << title << "\nstderr: " << run.errors;
        // The status is derived from the expected text and needs no argument: a text with "test
        // result: ok" demands 0, any other demands 101. A row's failure message must therefore not
        // contain those words itself.
        EXPECT_EQ(run.status, expected.find("test result: ok") != std::string::npos ? 0 : 101)
            << title;
        // The message is evaluated only when the check fails, that is when the list has an entry,
        // so front() is not called on an empty list.
        EXPECT_TRUE(run.left_behind.empty()) << title << ": " << run.left_behind.front();
    }

    // Copies the tool under its own file name into a folder, which is made if needed, and returns
    // the new path. The standard copy takes the file's attributes along with its contents, so on
    // POSIX the copy can be executed too. A copy from an earlier call is replaced.
    fs::path copy_tool(const fs::path& dir, const std::string& from = fake_tool) {
        platform::create_directories(dir);
        const fs::path to = dir / fs::path(from).filename();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
};

// ---- Conforming runs -------------------------------------------------------

const std::vector<std::string> case_names = selftest::case_name_strings();

// Each case runs in a process of its own, so none can pass thanks to something another case set
// up, and the report is compared whole for each name.
TEST_F(EndToEnd, EveryCasePassesAgainstTheStandIn) {
    for (const std::string& name : case_names) {
        expect_report(run_suite(name, standin_tool), passed_report(name), name);
    }
}

// Also under the largest output limit there is, which must not wrap.
TEST_F(EndToEnd, TheWholeSuitePassesInParallelAgainstTheStandIn) {
    // The second row sets 2^64 - 1, the largest 64-bit unsigned value. Adding just 1 to it in 64
    // bits gives 0, and a limit of 0 would stop the tool at its first byte of output.
    const std::vector<std::pair<std::string, std::string>> rows[] = {
        {},
        {{"GOLDEN_TOOL_OUTPUT_LIMIT", "18446744073709551615"}},
    };
    for (const auto& env : rows) {
        SCOPED_TRACE(env.empty() ? "no limit" : env[0].second);
        // With two threads the cases can finish in any order, so the report is not compared whole.
        // The checks below look for the opening line and the result line only, where the counts
        // must cover all cases and, as no name was given, nothing is filtered out.
        const SuiteRun run = run_suite("", standin_tool, "", std::nullopt, {"--test-threads=2"}, env);
        EXPECT_EQ(run.status, 0) << run.report << run.errors;
        const std::string all = std::to_string(selftest::case_count);
        EXPECT_NE(run.report.find("\nrunning " + all + " tests\n"), std::string::npos) << run.report;
        EXPECT_NE(run.report.find("\ntest result: ok. " + all + " passed; 0 failed; 0 ignored; "
                                  "0 measured; 0 filtered out; finished in <T>\n\n"),
                  std::string::npos)
            << run.report;
        EXPECT_TRUE(run.left_behind.empty());
    }
}

// ---- Faults and the reports they give ---------------------------------------

struct Row {
    // Appears only in the message of a failed comparison, so it has to tell the maintainer which
    // fault was played.
    std::string title;
    std::string case_name;
    // The lines for the fake tool, built with section: which subcommand they answer, and what to
    // print, write and exit with.
    std::string script;
    // Empty anchor: the case passes. Otherwise the check's call and its message.
    std::string anchor;
    // Read only when there is an anchor. It is the text as the report shows it after masking, so a
    // path inside the sandbox home must be written with the placeholder.
    std::string message;
};

// Leaves the anchor empty, which is the sign for check to expect a passing report.
Row pass(std::string title, std::string case_name, std::string script) {
    return {std::move(title), std::move(case_name), std::move(script), "", ""};
}

// The anchor must repeat the beginning of the call as it is spelled in the source of the case,
// because location turns it into the position that the report should name. If a check in the suite
// is reworded, its anchor here must follow.
Row fails(std::string title, std::string case_name, std::string script, std::string anchor,
          std::string message) {
    return {std::move(title), std::move(case_name), std::move(script), std::move(anchor),
            std::move(message)};
}

// The golden cases: exit code, golden standard output, phrases.
std::vector<Row> golden_rows() {
    // These codes serve both sides of a row: conforming rows make the fake tool exit with them,
    // and failing rows expect them as the right-hand value.
    const std::string le = golden_code("list_empty"), lpe = golden_code("list_psyches_empty"),
                      pw = golden_code("pulse_wait_too_short"),
                      pdn = golden_code("psyche_download_none"),
                      cpn = golden_code("clear_psyche_none");
    const std::string golden_out = platform::read_file(suite::golden_dir() / "list_empty.stdout");
    // The anchors below are pieces of source text, not expected output, which is why they hold
    // escaped quotes and unfinished calls. Each has to be long enough to tell its check from the
    // others in the same case.
    const std::string list_exit = "expect_exit(code, golden_exit_code(\"list_empty\")";
    const std::string list_out = "fail_equality(debug_bytes(";
    const std::string list_err = "expect_contains(err, \"No live agents.\"";
    const std::string psyches_err = "expect_contains(err, \"No psyche agents.\"";
    const std::string unknown_exit = "expect_exit(code, 2,";
    const std::string unknown_mention = "expect_contains(err, \"foobar\"";
    const std::string unknown_usage = "fail(\"unknown_cmd stderr should contain usage info";
    const std::string unknown_message =
        "unknown subcommand should exit 2 (the argument parser's status for a usage error)";
    std::string crlf_out = golden_out;
    // Steps by two to pass the inserted pair. With a step of one the search would find the same
    // newline again and never end. For "a\nb\n" the first replacement is at 1, the search goes on
    // at 3, finds the next newline at 4, and the result is "a\r\nb\r\n".
    for (std::size_t at = 0; (at = crlf_out.find('\n', at)) != std::string::npos; at += 2)
        crlf_out.replace(at, 1, "\r\n");
    // Drops all final newlines, not just one. The row that uses this text needs a golden file that
    // ends in a newline; without one the trimmed text would equal the golden text and the case
    // would pass instead of failing.
    const std::string trimmed_out = golden_out.substr(0, golden_out.find_last_not_of('\n') + 1);

    const auto list = [&](std::initializer_list<std::string> lines) { return section("list", lines); };
    // Standard output is compared byte for byte, so both sides are shown in the notation of
    // debug_bytes, where a missing newline or a carriage return can be seen.
    const auto bytes_report = [](std::string_view actual, std::string_view expected) {
        return equality(suite::debug_bytes(actual), suite::debug_bytes(expected));
    };
    // A failing row meets the checks before its own, so the report must name exactly that check.
    // The 400,000 letters grow to about 1.6 MB because each byte takes about four characters in
    // the byte notation. The NUL row passes a length of 19, one NUL and 18 characters, since a
    // string built from the bare literal would end at the NUL. Bytes that are not UTF-8 must not
    // hide a phrase standing next to them; the cut-off sequence E2 82 is shown as one U+FFFD.
    return {
        pass("list: conforming", "golden_list_empty",
             list({out(golden_out), err("No live agents.\n"), exit_with(le)})),
        pass("list: phrase among other text and ill-formed bytes", "golden_list_empty",
             list({out(golden_out), err("\xff\xfe warn\nNo live agents.\xc3 (none)\n"), exit_with(le)})),
        pass("list: stderr fuller than a pipe before stdout", "golden_list_empty",
             list({"err-fill 1000000", err("No live agents."), out(golden_out), exit_with(le)})),
        fails("list: wrong exit code", "golden_list_empty",
              list({out(golden_out), err("No live agents.\n"), exit_with("7")}), list_exit,
              equality("7", le, "exit code mismatch for list_empty")),
        fails("list: wrong exit code, nothing else looked at", "golden_list_empty",
              list({exit_with("3")}), list_exit,
              equality("3", le, "exit code mismatch for list_empty")),
        fails("list: killed by a signal", "golden_list_empty", list({"exit kill"}), list_exit,
              equality("-1", le, "exit code mismatch for list_empty")),
        fails("list: stdout with an extra final newline", "golden_list_empty",
              list({out(golden_out + "\n"), err("No live agents.\n"), exit_with(le)}), list_out,
              bytes_report(golden_out + "\n", golden_out)),
        fails("list: stdout without its final newline", "golden_list_empty",
              list({out(trimmed_out), err("No live agents.\n"), exit_with(le)}), list_out,
              bytes_report(trimmed_out, golden_out)),
        fails("list: stdout with CR LF", "golden_list_empty",
              list({out(crlf_out), err("No live agents.\n"), exit_with(le)}), list_out,
              bytes_report(crlf_out, golden_out)),
        // Reports over a MiB take another road to the console: the same bytes.
        fails("list: 400 KB of stdout, a report of 1.6 MB", "golden_list_empty",
              list({out(std::string(400000, 'a')), err("No live agents.\n"), exit_with(le)}), list_out,
              bytes_report(std::string(400000, 'a'), golden_out)),
        fails("list: phrase missing from 1.5 MB of stderr", "golden_list_empty",
              list({out(golden_out), "err-fill 1500000", exit_with(le)}), list_err,
              "list_empty stderr should contain 'No live agents.', got: " + std::string(1500000, 'e')),
        fails("list: phrase missing, stderr shown whole", "golden_list_empty",
              list({out(golden_out), err("  nothing here\r\n\n"), exit_with(le)}), list_err,
              "list_empty stderr should contain 'No live agents.', got:   nothing here\r\n\n"),
        fails("list: phrase in other letter case", "golden_list_empty",
              list({out(golden_out), err("no live agents.\n"), exit_with(le)}), list_err,
              "list_empty stderr should contain 'No live agents.', got: no live agents.\n"),
        fails("list: phrase split across lines", "golden_list_empty",
              list({out(golden_out), err("No live\nagents.\n"), exit_with(le)}), list_err,
              "list_empty stderr should contain 'No live agents.', got: No live\nagents.\n"),
        fails("list: empty stderr", "golden_list_empty", list({out(golden_out), exit_with(le)}),
              list_err, "list_empty stderr should contain 'No live agents.', got: "),
        fails("list-psyches: phrase on stdout", "golden_list_psyches_empty",
              section("list-psyches", {out("No psyche agents.\n"), exit_with(lpe)}), psyches_err,
              "list_psyches_empty stderr should contain 'No psyche agents.', got: "),
        fails("list-psyches: ill-formed bytes shown as U+FFFD", "golden_list_psyches_empty",
              section("list-psyches", {err("\xffNo psyche agent\xe2\x82\n"), exit_with(lpe)}),
              psyches_err,
              "list_psyches_empty stderr should contain 'No psyche agents.', got: \uFFFDNo psyche "
              "agent\uFFFD\n"),
        pass("list-psyches: phrase after a NUL", "golden_list_psyches_empty",
             section("list-psyches", {err(std::string("\0 No psyche agents.", 19)), exit_with(lpe)})),
        pass("foobar: with Usage only", "golden_unknown_cmd",
             section("foobar", {err("error: 'foobar' is not known\n\nUsage: quorl live <COMMAND>\n"),
                                exit_with("2")})),
        pass("foobar: with unrecognized subcommand only", "golden_unknown_cmd",
             section("foobar", {err("error: unrecognized subcommand 'foobar'\n"), exit_with("2")})),
        fails("foobar: exit 0", "golden_unknown_cmd",
              section("foobar", {err("unrecognized subcommand 'foobar'\n"), exit_with("0")}),
              unknown_exit, equality("0", "2", unknown_message)),
        fails("foobar: killed", "golden_unknown_cmd", section("foobar", {"exit abort"}),
              unknown_exit, equality("-1", "2", unknown_message)),
        fails("foobar: usage without the word", "golden_unknown_cmd",
              section("foobar", {err("Usage: quorl live <COMMAND>\n"), exit_with("2")}),
              unknown_mention,
              "unknown_cmd stderr should mention 'foobar', got: Usage: quorl live <COMMAND>\n"),
        fails("foobar: the word without usage", "golden_unknown_cmd",
              section("foobar", {err("bad: foobar\nusage: lower case\n"), exit_with("2")}),
              unknown_usage,
              "unknown_cmd stderr should contain usage info, got: bad: foobar\nusage: lower case\n"),
        fails("pulse-wait: phrase missing", "golden_pulse_wait_too_short",
              section("pulse-wait", {err("Minimum pulse period is 60s\n"), exit_with(pw)}),
              "expect_contains(err, \"Minimum pulse period is 60 seconds\"",
              "pulse_wait_too_short stderr should contain minimum period message, got: Minimum "
              "pulse period is 60s\n"),
        fails("pulse-wait: wrong exit code", "golden_pulse_wait_too_short",
              section("pulse-wait", {err("Minimum pulse period is 60 seconds\n"), exit_with("0")}),
              "expect_exit(code, golden_exit_code(\"pulse_wait_too_short\")",
              equality("0", pw, "exit code mismatch for pulse_wait_too_short")),
        fails("psyche-download none: marker with an underscore", "golden_psyche_download_none",
              section("psyche-download", {err("NO_CONTEXT:testid\n"), exit_with(pdn)}),
              "expect_contains(err, \"NO-CONTEXT:testid\"",
              "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: "
              "NO_CONTEXT:testid\n"),
        pass("clear-psyche: anything printed", "golden_clear_psyche_none",
             section("clear-psyche", {out("\xff\xff"), err("whatever\n"), exit_with(cpn)})),
        fails("clear-psyche: wrong exit code", "golden_clear_psyche_none",
              section("clear-psyche", {exit_with("42")}),
              "expect_exit(code, golden_exit_code(\"clear_psyche_none\")",
              equality("42", cpn, "exit code mismatch for clear_psyche_none")),
    };
}

// The context store: where context-save must write, what download prints.
std::vector<Row> context_rows() {
#ifdef _WIN32
    const std::string sep = "\\";
#else
    // Needed for one message only, the one where the suite prints a real path. The message about
    // the file that should have been created is fixed text and has forward slashes on every
    // platform.
    const std::string sep = "/";
#endif
    const std::string cs = golden_code("context_save"), pde = golden_code("psyche_download_exists");
    // This case has several checks one after the other: exit code, existence of the file, reading
    // it, and its contents. Each has its own anchor, so the rows can tell a file in the wrong
    // place from one that is there but cannot be read or lacks the summary.
    const std::string create = "fail(\"context-save should create";
    const std::string create_message = "context-save should create vesk/psyches/tracked/testid.md";
    const std::string read = "read_text(context)";
    const std::string contain = "expect_contains(text, \"inline-summary\"";
    const std::string download = "expect_contains(out, \"test context\"";
    const auto save = [](std::initializer_list<std::string> lines) {
        return section("context-save", lines);
    };
    const auto download_section = [](std::initializer_list<std::string> lines) {
        return section("psyche-download", lines);
    };
    // A write line names a base, a path below it and the text. The doubled backslashes put an
    // escape into the script, not a newline: inline summary\\n here is backslash and n for the
    // fake tool, and the expected report shows a real line break. The row with a directory at the
    // path gets past the check for existence and fails on reading, while the wrong places and the
    // wrong extension fail on existence.
    return {
        pass("context-save: conforming", "golden_context_save",
             save({"write vesk psyches/tracked/testid.md inline-summary", exit_with(cs)})),
        pass("context-save: summary inside a heading", "golden_context_save",
             save({"write vesk psyches/tracked/testid.md # Context\\n\\n## inline-summary (saved)\\n",
                   exit_with(cs)})),
        fails("context-save: written under HOME without .vesk", "golden_context_save",
              save({"write home psyches/tracked/testid.md inline-summary", exit_with(cs)}), create,
              create_message),
        fails("context-save: another extension", "golden_context_save",
              save({"write vesk psyches/tracked/testid.txt inline-summary", exit_with(cs)}), create,
              create_message),
        fails("context-save: another directory", "golden_context_save",
              save({"write vesk psyches/testid.md inline-summary", exit_with(cs)}), create,
              create_message),
        fails("context-save: written in the working directory", "golden_context_save",
              save({"write cwd testid.md inline-summary", exit_with(cs)}), create, create_message),
        fails("context-save: a directory at the path", "golden_context_save",
              save({"mkdir vesk psyches/tracked/testid.md", exit_with(cs)}), read,
              "an error result was not expected: <HOME>" + sep + ".vesk" + sep + "psyches" + sep + "tracked" + sep +
                  "testid.md is a directory, not a regular file"),
        fails("context-save: not UTF-8", "golden_context_save",
              save({"write vesk psyches/tracked/testid.md inline-summary\\xff", exit_with(cs)}), read,
              "an error result was not expected: stream did not contain valid UTF-8"),
        fails("context-save: summary missing", "golden_context_save",
              save({"write vesk psyches/tracked/testid.md inline summary\\n", exit_with(cs)}),
              contain, "context file should contain 'inline-summary', got: inline summary\n"),
        fails("context-save: exit differs, file not looked at", "golden_context_save",
              save({"write vesk psyches/tracked/testid.md inline-summary", exit_with("5")}),
              "expect_exit(code, golden_exit_code(\"context_save\")",
              equality("5", cs, "exit code mismatch for context_save")),
        pass("download: stored text with a newline", "golden_psyche_download_exists",
             download_section({out("test context\n"), exit_with(pde)})),
        pass("download: among other text and ill-formed bytes", "golden_psyche_download_exists",
             download_section({out("\xc0# testid\n\ntest context\xff\n"), exit_with(pde)})),
        fails("download: stored text on stderr only", "golden_psyche_download_exists",
              download_section({err("test context"), exit_with(pde)}), download,
              "psyche_download_exists stdout should contain 'test context', got: "),
        fails("download: ill-formed bytes inside the text", "golden_psyche_download_exists",
              download_section({out("test\xff context\n"), exit_with(pde)}), download,
              "psyche_download_exists stdout should contain 'test context', got: test\uFFFD "
              "context\n"),
    };
}

// The fork refusals: status 1 first, then the marker on standard error.
std::vector<Row> fork_rows() {
    const std::string no_context = "fork_no_context_exits_1", invalid = "fork_invalid_src_id_rejected";
    // Here the marker has an underscore, while the psyche-download case wants NO-CONTEXT with a
    // hyphen. Both spellings are tested, each with the other one as a fault, so they must not be
    // made alike.
    const std::string no_context_marker = "expect_contains(err, \"NO_CONTEXT:ghost-src\"";
    const std::string invalid_marker = "expect_contains(err, \"INVALID_SRC:\"";
    // The call has no message argument, so these reports are the plain equality with two numbers.
    // The expected 1 is written in the case itself and does not come from a golden file.
    const std::string exit = "expect_exit(exit_code(output.status), 1)";
    const auto fork = [](std::initializer_list<std::string> lines) { return section("fork", lines); };
    // The rows that are killed or exit with 0 or 2 fail on the status even where the marker is
    // present. The marker rows all exit with 1, as otherwise the check of standard error would not
    // be reached.
    return {
        pass("no context: conforming", no_context,
             fork({err("error: NO_CONTEXT:ghost-src has nothing saved\n"), exit_with("1")})),
        pass("no context: ill-formed bytes elsewhere", no_context,
             fork({err("\xff\xfeNO_CONTEXT:ghost-src\xc3"), exit_with("1")})),
        fails("no context: exit 0", no_context,
              fork({err("NO_CONTEXT:ghost-src\n"), exit_with("0")}), exit, equality("0", "1")),
        fails("no context: exit 2", no_context,
              fork({err("NO_CONTEXT:ghost-src\n"), exit_with("2")}), exit, equality("2", "1")),
        fails("no context: killed", no_context, fork({"exit kill"}), exit, equality("-1", "1")),
        fails("no context: marker with a hyphen", no_context,
              fork({err("NO-CONTEXT:ghost-src\n"), exit_with("1")}), no_context_marker,
              "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: "
              "NO-CONTEXT:ghost-src\n"),
        fails("no context: marker on stdout", no_context,
              fork({out("NO_CONTEXT:ghost-src\n"), err("refused\n"), exit_with("1")}),
              no_context_marker,
              "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: refused\n"),
        pass("invalid source: marker followed by a reason", invalid,
             fork({err("INVALID_SRC: '../etc/passwd' is not an agent id\n"), exit_with("1")})),
        fails("invalid source: exit 2", invalid, fork({err("INVALID_SRC:\n"), exit_with("2")}),
              exit, equality("2", "1")),
        fails("invalid source: marker in lower case", invalid,
              fork({err("invalid_src: ../etc/passwd\n"), exit_with("1")}), invalid_marker,
              "fork_invalid_src stderr should contain 'INVALID_SRC:', got: invalid_src: "
              "../etc/passwd\n"),
    };
}

// The selection document: parsing and its members.
std::vector<Row> selection_rows() {
    const std::string zero = "pick_spec_zero_agents_emits_prompt_new",
                      one = "pick_spec_one_offline_agent_emits_auto",
                      three = "pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
                      resolve = "pick_spec_resolve_invalid_id_returns_error";
    // A conforming document with three options. Rows put other bytes before or after it, so a
    // failure there comes from the surroundings and not from the document.
    const std::string starters =
        R"({"kind":"prompt-new","options":[{"label":"repo-bug-handler","description":"a"},)"
        R"({"label":"b","description":"b"},{"label":"c","description":"c"}]})";
    // The description is inserted as raw JSON, so the caller brings the quotes along. That lets
    // one row pass a bare 3 to get a number in place of a string. It applies to the first option
    // only; the other two have fixed descriptions.
    const auto pick_doc = [](std::string_view first, std::string_view second, std::string_view third,
                             std::string_view description) {
        return R"({"kind":"pick","options":[{"label":")" + std::string(first) +
               R"(","description":)" + std::string(description) + R"(},{"label":")" +
               std::string(second) + R"(","description":"1 day ago"},{"label":")" +
               std::string(third) + R"(","description":"5 days ago"}]})";
    };
    // The conforming order is by recency: 3 hours, 1 day, 5 days. The rows with another order use
    // the same three names, so only the order can be at fault.
    const std::string picks = pick_doc("doyle", "todlando", "deployah", R"("3 hours ago")");
    const auto script = [](std::initializer_list<std::string> lines) {
        return section("pick-spec", lines);
    };
    const std::string zero_parse = "fail(fill_in(\"invalid JSON";
    // This check carries a message with the tool's standard error, unlike the plain one used by
    // the other selection cases. The same kind of fault thus gives "pick-spec should exit 0;
    // stderr=boom" in one case and only the two codes in the other.
    const std::string zero_exit = "expect_exit(exit_code(output.status), 0,";
    const std::string kind = "expect_text(doc.member(\"kind\")";
    // The count of options is checked with a message for the zero case and without one for the
    // three case, hence two anchors for the same helper.
    const std::string zero_options = "three_options(doc, \"prompt-new";
    const std::string three_options = "three_options(doc, std::nullopt";
    const std::string exit0 = "expect_exit(exit_code(output.status), 0)";
    // Standard output is shown as it came, with its newlines, although the parser is given the
    // trimmed text. The escape is a long dash, which the report holds as UTF-8.
    const auto invalid_json = [](std::string_view stdout_bytes) {
        return "invalid JSON: " + reader_error(stdout_bytes) + " \u2014 stdout: " +
               suite::stream_text(stdout_bytes);
    };
    // The member is placed directly after "resolve", so the argument must start with its own
    // comma: ,"error":7 gives {"kind":"resolve","error":7}, and an empty argument gives a document
    // without the member.
    const auto resolve_doc = [&](std::string_view error_member) {
        return R"({"kind":"resolve")" + std::string(error_member) + "}";
    };
    // The report shows the parsed document, not the raw bytes, so the argument has to be valid
    // JSON.
    const auto no_error_field = [&](std::string_view doc) {
        return "invalid id should set error field; got " + diagnostic_of(doc);
    };
    // Opens and closes 100,000 arrays. The brackets are balanced, so the text is well-formed JSON
    // and only its depth can be the reason for refusing it. The suite must report this as invalid
    // JSON and not die from recursion.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string log_first = "loading registry...\n" + starters + "\n";
    // The length is given because a string made from the bare literal would be empty, and the row
    // would then test the conforming document.
    const std::string with_nul = starters + std::string("\0", 1);
    // The byte FF stands in an ordinary literal between two raw ones, since a raw literal would
    // keep the escape as four characters. The suite turns the byte into U+FFFD before parsing, so
    // the document can still be read and the fault shows up in the value of kind.
    const std::string bad_utf8 = R"({"kind":"prompt-new)" "\xff" R"(","options":[]})";

    // The checks run from the exit code through parsing and kind to the options and their labels,
    // so a document needs to be right only up to the fault: plain numbers do as options where the
    // count is wrong. A member that is missing, or asked of an array, reads as Null. An error
    // member counts only if it is a string; the empty string is accepted, while null, a number and
    // an object are not.
    return {
        pass("zero: conforming", zero, script({out(starters + "\n"), exit_with("0")})),
        pass("zero: surrounded by blank lines", zero,
             script({out("\n\r\n \t" + starters + "\n\n"), exit_with("0")})),
        fails("zero: exit 1 shows stderr", zero,
              script({err("boom\n"), out(starters), exit_with("1")}), zero_exit,
              equality("1", "0", "pick-spec should exit 0; stderr=boom\n")),
        fails("zero: killed", zero, script({err("dying"), "exit kill"}), zero_exit,
              equality("-1", "0", "pick-spec should exit 0; stderr=dying")),
        fails("zero: a log line before the document", zero, script({out(log_first), exit_with("0")}),
              zero_parse, invalid_json(log_first)),
        fails("zero: a log line after the document", zero,
              script({out(starters + "\ndone\n"), exit_with("0")}), zero_parse,
              invalid_json(starters + "\ndone\n")),
        fails("zero: empty stdout", zero, script({exit_with("0")}), zero_parse, invalid_json("")),
        fails("zero: nested 100,000 levels deep", zero, script({out(deep), exit_with("0")}),
              zero_parse, invalid_json(deep)),
        fails("zero: a NUL byte after the document", zero, script({out(with_nul), exit_with("0")}),
              zero_parse, invalid_json(with_nul)),
        fails("zero: invalid UTF-8 inside a string", zero, script({out(bad_utf8), exit_with("0")}),
              kind, equality("String(\"prompt-new\uFFFD\")", "\"prompt-new\"")),
        fails("zero: kind in other letter case", zero,
              script({out(R"({"kind":"Prompt-New"})"), exit_with("0")}), kind,
              equality("String(\"Prompt-New\")", "\"prompt-new\"")),
        fails("zero: kind with an underscore", zero,
              script({out(R"({"kind":"prompt_new"})"), exit_with("0")}), kind,
              equality("String(\"prompt_new\")", "\"prompt-new\"")),
        fails("zero: kind a number", zero, script({out(R"({"kind":1})"), exit_with("0")}), kind,
              equality(diagnostic_of("1"), "\"prompt-new\"")),
        fails("zero: a top-level array", zero,
              script({out(R"(["prompt-new"])"), exit_with("0")}), kind, equality("Null", "\"prompt-new\"")),
        fails("zero: options missing", zero,
              script({out(R"({"kind":"prompt-new"})"), exit_with("0")}), zero_options, "options array"),
        fails("zero: options an object", zero,
              script({out(R"({"kind":"prompt-new","options":{"0":1}})"), exit_with("0")}),
              zero_options, "options array"),
        fails("zero: four starters", zero,
              script({out(R"({"kind":"prompt-new","options":[1,2,3,4]})"), exit_with("0")}),
              zero_options, equality("4", "3", "prompt-new surfaces top-3 starters")),
        fails("zero: another first starter", zero,
              script({out(R"({"kind":"prompt-new","options":[{"label":"x"},{},{}]})"), exit_with("0")}),
              "expect_text(options.at(0).member(\"label\")", equality("String(\"x\")", "\"repo-bug-handler\"")),
        pass("one: conforming", one, script({out(R"({"kind":"auto","id":"doyle"})"), exit_with("0")})),
        fails("one: exit 3 shows the codes only", one,
              script({err("boom"), out(R"({"kind":"auto","id":"doyle"})"), exit_with("3")}), exit0,
              equality("3", "0")),
        fails("one: not JSON", one, script({out("auto doyle\n"), exit_with("0")}),
              "selection_document(out, \"valid JSON on auto\"",
              "valid JSON on auto: " + reader_error("auto doyle\n")),
        fails("one: kind pick", one, script({out(R"({"kind":"pick","id":"doyle"})"), exit_with("0")}),
              kind, equality("String(\"pick\")", "\"auto\"")),
        fails("one: id in other letter case", one,
              script({out(R"({"kind":"auto","id":"Doyle"})"), exit_with("0")}),
              "expect_text(doc.member(\"id\")", equality("String(\"Doyle\")", "\"doyle\"")),
        fails("one: id missing", one, script({out(R"({"kind":"auto"})"), exit_with("0")}),
              "expect_text(doc.member(\"id\")", equality("Null", "\"doyle\"")),
        pass("three: conforming", three, script({out(picks), exit_with("0")})),
        fails("three: registry order", three,
              script({out(pick_doc("deployah", "doyle", "todlando", R"("5 days ago")")), exit_with("0")}),
              "expect_text(options.at(0).member(\"label\"), \"doyle\"",
              equality("String(\"deployah\")", "\"doyle\"")),
        fails("three: last two swapped", three,
              script({out(pick_doc("doyle", "deployah", "todlando", R"("3 hours ago")")), exit_with("0")}),
              "expect_text(options.at(1).member(\"label\"), \"todlando\"",
              equality("String(\"deployah\")", "\"todlando\"")),
        fails("three: two picks", three,
              script({out(R"({"kind":"pick","options":[{"label":"doyle"},{"label":"todlando"}]})"),
                    exit_with("0")}),
              three_options, equality("2", "3")),
        fails("three: options missing", three, script({out(R"({"kind":"pick"})"), exit_with("0")}),
              three_options, "options array"),
        fails("three: description ending in a full stop", three,
              script({out(pick_doc("doyle", "todlando", "deployah", R"("3 hours ago.")")), exit_with("0")}),
              "fail(fill_in(\"description should end with",
              "description should end with ' ago': 3 hours ago."),
        fails("three: description ending in a newline", three,
              script({out(pick_doc("doyle", "todlando", "deployah", R"("3 hours ago\n")")), exit_with("0")}),
              "fail(fill_in(\"description should end with",
              "description should end with ' ago': 3 hours ago\n"),
        pass("three: description that is only ' ago'", three,
             script({out(pick_doc("doyle", "todlando", "deployah", R"(" ago")")), exit_with("0")})),
        fails("three: description a number", three,
              script({out(pick_doc("doyle", "todlando", "deployah", "3")), exit_with("0")}),
              "fail_missing_value()", "a value was expected but none was present"),
        pass("resolve: conforming", resolve,
             script({out(resolve_doc(R"(,"error":"invalid agent id")")), exit_with("0")})),
        pass("resolve: empty error text", resolve,
             script({out(R"({"kind":"resolve","error":""})"), exit_with("0")})),
        fails("resolve: non-zero exit", resolve,
              script({out(R"({"kind":"resolve","error":"invalid"})"), exit_with("1")}), exit0,
              equality("1", "0")),
        fails("resolve: not JSON", resolve, script({out("error: invalid id"), exit_with("0")}),
              "selection_document(out, \"valid JSON on resolve\"",
              "valid JSON on resolve: " + reader_error("error: invalid id")),
        fails("resolve: error null", resolve, script({out(resolve_doc(R"(,"error":null)")), exit_with("0")}),
              "fail(fill_in(\"invalid id should set error field",
              no_error_field(resolve_doc(R"(,"error":null)"))),
        fails("resolve: error a number", resolve,
              script({out(resolve_doc(R"(,"error":7)")), exit_with("0")}),
              "fail(fill_in(\"invalid id should set error field",
              no_error_field(resolve_doc(R"(,"error":7)"))),
        fails("resolve: error an object", resolve,
              script({out(resolve_doc(R"(,"error":{"text":"bad id","id":"../etc/passwd"})")), exit_with("0")}),
              "fail(fill_in(\"invalid id should set error field",
              no_error_field(resolve_doc(R"(,"error":{"text":"bad id","id":"../etc/passwd"})"))),
        fails("resolve: error absent", resolve, script({out(resolve_doc("")), exit_with("0")}),
              "fail(fill_in(\"invalid id should set error field",
              "invalid id should set error field; got Object {\"kind\": String(\"resolve\")}"),
    };
}

// Adds the loop over a table of faults to the fixture. Each table is one test, so its rows share a
// work folder but not a TMPDIR.
class FaultReports : public EndToEnd {
protected:
    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
#ifdef _WIN32
            // No signals on Windows: a killed or aborted tool has an exit
            // code there (abort() ends with 3).
            if (row.script.find("exit kill") != std::string::npos ||
                row.script.find("exit abort") != std::string::npos)
                continue;
#endif
            // An empty anchor selects the passing report. Otherwise the position is looked up in
            // the source of the case, so moving code around in the suite does not change the rows.
            const std::string expected =
                row.anchor.empty()
                    ? passed_report(row.case_name)
                    : failed_report(row.case_name, location(row.case_name, row.anchor), row.message);
            // One process is started per row, with the row's script as the only thing that decides
            // how the fake tool behaves.
            expect_report(run_suite(row.case_name, fake_tool, row.script), expected, row.title);
        }
    }
};

// The table is built when the test runs, because golden_rows reads the golden files.
TEST_F(FaultReports, GoldenCases) { check(golden_rows()); }

TEST_F(FaultReports, ContextFileCases) { check(context_rows()); }

TEST_F(FaultReports, ForkCases) { check(fork_rows()); }

TEST_F(FaultReports, SelectionCases) { check(selection_rows()); }

// ---- The tool cannot be run ------------------------------------------------

struct RunFailure {
    const char* case_name;
    // The part of the report before the colon. The reason from start_error is added by the tests,
    // as it depends on the platform.
    const char* message;
};

// Every case words this failure in its own way, so the texts are listed by hand. Both tests below
// loop over this table and not over case_names: a new case has to be entered here to be covered by
// them.
const RunFailure run_failures[] = {
    {"fork_invalid_src_id_rejected", "fork"},
    {"fork_no_context_exits_1", "fork"},
    {"golden_clear_psyche_none", "failed to run live.sh clear-psyche testid"},
    {"golden_context_save", "context-save failed"},
    {"golden_list_empty", "failed to run live.sh list"},
    {"golden_list_psyches_empty", "failed to run live.sh list-psyches"},
    {"golden_psyche_download_exists", "psyche-download failed"},
    {"golden_psyche_download_none", "failed to run live.sh psyche-download testid"},
    {"golden_pulse_wait_too_short", "failed to run live.sh pulse-wait 10"},
    {"golden_unknown_cmd", "failed to run quorl live foobar"},
    {"pick_spec_one_offline_agent_emits_auto", "pick-spec failed"},
    {"pick_spec_resolve_invalid_id_returns_error", "pick-spec --resolve failed"},
    {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency", "pick-spec failed"},
    {"pick_spec_zero_agents_emits_prompt_new", "pick-spec failed"},
};

TEST_F(EndToEnd, MissingToolFailsEveryCaseWithItsRunFailureMessage) {
    // The folder is not created either, so nothing can be found at this path. It lies in the work
    // folder and cannot meet a real program by chance.
    const std::string missing = platform::path_to_utf8(work.path() / "no-such-dir" / "quorl");
    const std::string error = start_error(missing);
    for (const auto& row : run_failures) {
        // The failure must be placed at the call that runs the tool, before any check of its
        // output. The sandbox home exists by then, so this also shows that it is removed when the
        // tool never started.
        expect_report(run_suite(row.case_name, missing),
                      failed_report(row.case_name, location(row.case_name, "run_tool("),
                                    std::string(row.message) + ": " + error),
                      row.case_name);
    }
}

TEST_F(EndToEnd, EmptyToolPathFailsEveryCaseWithItsRunFailureMessage) {
    // The same path is given to start_error and to run_suite, so both describe the same failed
    // start, and one text serves for all cases.
    const std::string error = start_error("");
    for (const auto& row : run_failures) {
        expect_report(run_suite(row.case_name, ""),
                      failed_report(row.case_name, location(row.case_name, "run_tool("),
                                    std::string(row.message) + ": " + error),
                      row.case_name);
    }
}

TEST_F(EndToEnd, RelativeToolPathIsTakenFromTheSuitesWorkingDirectory) {
    // The same folder that run_suite takes by default; it is named here because the copy must be
    // in place before the suite starts.
    const fs::path dir = work.path() / "cwd";
    copy_tool(dir / "bin");
    // Two sections in one script: the fake tool answers by subcommand, so both cases can use the
    // same text.
    const std::string script =
        section("foobar", {err("unrecognized subcommand 'foobar'"), exit_with("2")}) +
        section("fork", {err("NO_CONTEXT:ghost-src"), exit_with("1")});
    // The fork case runs the tool in its repo directory; the path still
    // means the same program.
    for (const char* name : {"golden_unknown_cmd", "fork_no_context_exits_1"}) {
        // The file name is taken from the built tool, so an extension such as .exe is kept. A
        // suite that left the path to be resolved in the fork case's repo directory would look for
        // repo/bin there and find nothing.
        const std::string relative = "bin/" + fs::path(fake_tool).filename().string();
        expect_report(run_suite(name, relative, script, dir), passed_report(name), name);
    }
}

// ---- What the tool is given ------------------------------------------------

// The fake tool's record of one run, as "key value" lines.
std::multimap<std::string, std::string> read_log(const fs::path& log) {
    // Equal keys stay in the order in which they were inserted, which the standard guarantees for
    // this container. The order of the arguments and of the files in the log is therefore
    // preserved and can be compared.
    std::multimap<std::string, std::string> entries;
    const std::string text = platform::read_file(log);
    std::size_t start = 0;
    // Takes only lines that end in a newline; a last piece without one is dropped.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        const auto space = line.find(' ');
        // Splits at the first space only, so a value may contain spaces: "arg live" gives the key
        // arg and the value live. In a line without a space, npos makes the whole line the key,
        // and npos + 1 wraps to 0, so the value is the whole line too.
        entries.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return entries;
}

// Returns the values of one key in log order, or an empty list if the key does not occur. Callers
// that need the first value use at(0), which then throws and fails the test.
std::vector<std::string> values(const std::multimap<std::string, std::string>& log,
                                 const std::string& key) {
    std::vector<std::string> found;
    for (auto [it, end] = log.equal_range(key); it != end; ++it) found.push_back(it->second);
    return found;
}

struct ToolView {
    const char* case_name;
    // The arguments after the program's own name, in order. They begin with the word live in every
    // case.
    std::vector<std::string> args;
    bool in_repo;                         // working directory home/repo, else the suite's
    std::vector<std::string> extra_files; // beyond .claude/ and .claude/settings.json
};

TEST_F(EndToEnd, TheToolRunsInTheSandboxHomeWithItsArgumentsAndEnvironment) {
    const std::vector<std::string> repo = {"repo/"};
    // Folders end in a slash, and each is listed as an entry of its own next to the files in it.
    const std::vector<std::string> registry = {"repo/", "repo/.claude/",
                                               "repo/.claude/LIVE_AGENT_IDS.json"};
    // One view for each case, kept by hand: a new case, or a change to what its fixture writes,
    // has to be entered here.
    const ToolView views[] = {
        {"fork_invalid_src_id_rejected", {"live", "fork", "../etc/passwd", "safe-new"}, true, repo},
        {"fork_no_context_exits_1", {"live", "fork", "ghost-src", "ghost-new"}, true, repo},
        {"golden_clear_psyche_none", {"live", "clear-psyche", "testid"}, false, {}},
        {"golden_context_save", {"live", "context-save", "testid", "inline-summary"}, false, {}},
        {"golden_list_empty", {"live", "list"}, false, {}},
        {"golden_list_psyches_empty", {"live", "list-psyches"}, false, {}},
        {"golden_psyche_download_exists",
         {"live", "psyche-download", "testid"},
         false,
         {".vesk/", ".vesk/psyches/", ".vesk/psyches/tracked/", ".vesk/psyches/tracked/testid.md"}},
        {"golden_psyche_download_none", {"live", "psyche-download", "testid"}, false, {}},
        {"golden_pulse_wait_too_short", {"live", "pulse-wait", "10"}, false, {}},
        {"golden_unknown_cmd", {"live", "foobar"}, false, {}},
        {"pick_spec_one_offline_agent_emits_auto", {"live", "pick-spec"}, true, registry},
        {"pick_spec_resolve_invalid_id_returns_error",
         {"live", "pick-spec", "--resolve", "../etc/passwd"},
         true,
         repo},
        {"pick_spec_three_offline_agents_emits_pick_sorted_by_recency",
         {"live", "pick-spec"},
         true,
         registry},
        {"pick_spec_zero_agents_emits_prompt_new", {"live", "pick-spec"}, true, repo},
    };
    const fs::path cwd = work.path() / "cwd";
    platform::create_directories(cwd);
    for (const ToolView& view : views) {
        SCOPED_TRACE(view.case_name);
        // A log of each run's own: a run that never reached the tool must not
        // be judged by the log of the run before it.
        const fs::path log = work.path() / ("tool" + std::to_string(runs + 1) + ".log");
        // One section for any subcommand serves all cases. The tool gives no conforming answers
        // here, so the verdict of the case is not checked, only what the tool was given and that
        // no home is left.
        const std::string script = section("*", {"log " + platform::path_to_utf8(log), "read-stdin"});
        const SuiteRun run = run_suite(view.case_name, fake_tool, script, cwd);
        EXPECT_TRUE(run.left_behind.empty());
        // Fatal, because everything below reads the log. The suite's report is added, as it tells
        // why the tool was not reached.
        ASSERT_TRUE(platform::exists(log)) << "the tool left no log\nreport: " << run.report
                                            << "\nstderr: " << run.errors;
        const auto entries = read_log(log);
        EXPECT_EQ(values(entries, "arg"), view.args);

        // Relies on HOME being the first variable in the log. Its value is random, so it is taken
        // from the log and then used to check everything else that must point to the same place.
        const std::string home = values(entries, "env").at(0).substr(std::string("HOME=").size());
        const fs::path home_path = platform::path_from_utf8(home);
        // The counter has been raised by run_suite, so it now names the folder of the run just
        // made. This proves that the home was created in the given TMPDIR and not in the system's
        // own.
        EXPECT_EQ(home_path.parent_path().filename(), "tmp" + std::to_string(runs));
        EXPECT_EQ(home_path.filename().string().substr(0, 4), ".tmp");
        // Compares the complete list, so order and number count as well. The home from the log is
        // already escaped and only the added .vesk part needs it. That part is made by joining "."
        // and ".vesk" and cutting the dot, which leaves the platform's separator in front. The
        // probe was set for the suite only, so its presence shows that the tool inherits the
        // suite's environment.
        EXPECT_EQ(values(entries, "env"),
                  (std::vector<std::string>{"HOME=" + home, "USERPROFILE=" + home,
                                            // The log escapes a backslash separator too.
                                            "VESK_HOME=" + home + esc(platform::path_to_utf8(fs::path(".") / ".vesk").substr(1)),
                                            "FAKE_QUORL_PROBE=inherited"}));
        // The home is gone by now: compare the paths with links resolved as far as they exist.
        EXPECT_EQ(fs::weakly_canonical(platform::path_from_utf8(values(entries, "cwd").at(0))),
                  fs::weakly_canonical(view.in_repo ? home_path / "repo" : cwd));
        // These two are present in every home. The extra files are added and the list is sorted by
        // bytes, the order expected in the log: .claude/ comes before .vesk/ and both before
        // repo/.
        std::vector<std::string> files = {".claude/", ".claude/settings.json"};
        files.insert(files.end(), view.extra_files.begin(), view.extra_files.end());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(values(entries, "file"), files);
        // The log holds the contents of the file on one line in escaped form, so the expected text
        // is escaped the same way before comparing.
        EXPECT_EQ(values(entries, "settings").at(0), esc(suite::settings_json(fake_tool)));
        EXPECT_EQ(values(entries, "stdin").at(0), "0");
    }
}

#ifndef _WIN32
// Paths with characters of their own: the settings file shows backslashes
// as forward slashes and escapes a quote, and the tool is still started from
// the path exactly as given.
TEST_F(EndToEnd, SettingsFileNamesUnusualToolPathsAsValidJson) {
    const fs::path log = work.path() / "tool.log";
    const std::string script = section("list", {"log " + platform::path_to_utf8(log)});
    // Characters that a POSIX file name may hold and JSON must escape. The literals stand for real
    // backslashes, a real quote and a real tab.
    for (const char* dir : {"back\\slash\\dir", "quote\"dir", "tab\tdir"}) {
        SCOPED_TRACE(dir);
        const std::string tool = platform::path_to_utf8(copy_tool(work.path() / dir));
        // The result is not used: the empty output of this script does not satisfy the case, but
        // the log already holds the settings file.
        run_suite("golden_list_empty", tool, script);
        const auto entries = read_log(log);
        const std::string settings = values(entries, "settings").at(0);
        EXPECT_EQ(settings, esc(suite::settings_json(tool)));
        // Works on a copy, since the tool itself is started by the unchanged path. Only
        // backslashes are replaced; the quote and the tab must come back from the parser as they
        // are.
        std::string forward = tool;
        std::replace(forward.begin(), forward.end(), '\\', '/');
        std::string unescaped;
        // Undoes the escaping of the log, which is separate from that of JSON and lies on top of
        // it. Reading the character after the last one is allowed for a string and gives a NUL, so
        // a single backslash at the end is copied like any other character.
        for (std::size_t i = 0; i < settings.size(); ++i) {
            if (settings[i] == '\\' && settings[i + 1] == 'x') {
                // Reads the two hex digits after the x: \x0a gives 10, a newline. The step of 3
                // and the loop's own step pass the four characters of the escape.
                unescaped += static_cast<char>(std::stoi(settings.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else if (settings[i] == '\\' && settings[i + 1] == '\\') {
                // A doubled backslash becomes one, and the second is skipped so that it is not
                // taken for the start of another escape. A JSON escape such as \" thus reaches the
                // parser as it stood in the file.
                unescaped += '\\';
                ++i;
            } else {
                unescaped += settings[i];
            }
        }
        // An independent parser reads the file, so the check does not rest on the suite's own JSON
        // code. It throws on a raw tab or an unescaped quote within a string, and that fails the
        // test.
        const auto json = nlohmann::json::parse(unescaped);
        EXPECT_EQ(json["env"]["QUORL"], forward);
        // The subcommand follows the path after one space, without quotes around the path.
        EXPECT_EQ(json["env"]["LIVE"], forward + " live");
        // Must be an empty object; null or an empty array would not be equal to it.
        EXPECT_EQ(json["hooks"], nlohmann::json::object());
    }
}
#endif

} // namespace
