// The built suite with the variables that make failures easier to act on:
// GOLDEN_EXPLAIN (whole failure notices compared, the random home masked),
// GOLDEN_KEEP_HOME, GOLDEN_BACKTRACE and GOLDEN_JUNIT_PATH, run against the
// scriptable fake tool and the stand-in.
#include "selftest/common/case_names.h"
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "runner/utf8.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include "selftest/common/case_source.h"
#include "selftest/common/fake_script.h"
#include "suite/fixtures/fixtures.h"
#include "suite/fixtures/registry.h"
#include "suite/fixtures/text.h"
#include "suite/json.h"

namespace fs = std::filesystem;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string fake_tool = FAKE_QUORL;
const std::string standin_tool = STANDIN_QUORL;

#ifdef _WIN32
constexpr const char* case_file = "tests\\golden_live.cpp";
#else
constexpr const char* case_file = "tests/golden_live.cpp";
#endif

using selftest::location;
using selftest::err;
using selftest::esc;
using selftest::exit_with;
using selftest::out;
using selftest::section;

struct SuiteRun {
    std::optional<std::int32_t> status;
    std::string report; // elapsed time and the random home masked
    std::string errors;
    fs::path tmp;       // the run's TMPDIR
};

class Explained : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();
    fs::path cwd = work.path() / "cwd";
    std::string tmp_prefix = "tmp"; // of each run's TMPDIR, in `work`
    std::string program = golden_live;
    int runs = 0;

    SuiteRun run(std::vector<std::string> args, const std::string& tool, const std::string& script,
            std::vector<std::pair<std::string, std::string>> env) {
        const std::string n = std::to_string(++runs);
        const fs::path tmp = work.path() / (tmp_prefix + n);
        platform::create_directories(tmp);
        platform::create_directories(cwd);
        const fs::path script_file = work.path() / ("script" + n);
        platform::write_file(script_file, script);
        platform::Command command;
        command.program = program;
        command.args = std::move(args);
        command.env_overrides = {
            {"TMPDIR", platform::path_to_utf8(tmp)},   {"TMP", platform::path_to_utf8(tmp)},
            {"TEMP", platform::path_to_utf8(tmp)},     {"QUORL_BINARY", tool},
            {"FAKE_QUORL_SCRIPT", platform::path_to_utf8(script_file)},
            {"GOLDEN_BACKTRACE", "0"},                 {"GOLDEN_EXPLAIN", "0"},
            {"GOLDEN_KEEP_HOME", ""},                  {"GOLDEN_JUNIT_PATH", ""},
        };
        command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
        command.working_dir = platform::path_to_utf8(cwd);
        const platform::ProcessOutput output = platform::run_process(command);
        static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
        std::string report = std::regex_replace(output.out, elapsed, "finished in <T>");
        // The home's random name.
        const std::regex home(std::regex_replace(platform::path_to_utf8(tmp),
                                                 std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              R"([/\\]\.tmp[A-Za-z0-9]{6})");
        report = std::regex_replace(report, home, "<HOME>");
        return {output.status.code, report, output.err, tmp};
    }

    SuiteRun run_case(std::string_view name, const std::string& tool, const std::string& script,
                 std::vector<std::pair<std::string, std::string>> env) {
        return run({"--exact", std::string(name), "--test-threads=1"}, tool, script, std::move(env));
    }

    std::vector<std::string> left_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        return names;
    }
};

const char* const hint =
    "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";

std::string failed_report(std::string_view name, std::string_view where, std::string_view message) {
    const std::string n(name);
    return "\nrunning 1 test\ntest " + n + " ... FAILED\n\nfailures:\n\n---- " + n +
           " stdout ----\n\nthread '" + n + "' (2) failed at " + std::string(where) + ":\n" +
           std::string(message) + "\n" + hint + "\n\nfailures:\n    " + n +
           "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; " +
           std::to_string(selftest::case_names.size() - 1) + " filtered out; finished in <T>\n\n";
}

std::string golden_code(std::string_view name) {
    return std::to_string(
        suite::read_exit_code_file(suite::golden_dir() / (std::string(name) + ".exitcode")));
}

#ifndef _WIN32
// What every explained run shows before its ending: the command, where it
// ran (in the suite's working directory unless `in` names one), what the
// suite set, and the line that re-runs it.
std::string ran(const std::string& program, const std::string& args, const std::string& cwd,
                const std::string& in = "") {
    const std::string directory = in.empty() ? cwd + " (the suite's working directory)" : in;
    return "what was run:\n  command:   " + program + " " + args + "\n  directory: " + directory +
           "\n  variables: HOME=<HOME>\n             USERPROFILE=<HOME>\n             "
           "VESK_HOME=<HOME>/.vesk\n  re-run:    cd " + (in.empty() ? cwd : in) +
           " && HOME=<HOME> USERPROFILE=<HOME> VESK_HOME=<HOME>/.vesk " + program + " " + args +
           " </dev/null\n             (the home goes when the case ends; GOLDEN_KEEP_HOME=1 keeps it)\n";
}

// The sandbox home as the fake tool leaves it, and what else the case seeded.
std::string home_tree(const std::string& tool, const std::string& more = "") {
    return "\nhome after the run (<HOME>):\n  .claude/\n    settings.json (" +
           std::to_string(suite::settings_json(tool).size()) + " bytes)" + more;
}

TEST_F(Explained, FailuresShowTheRunItsEndingItsStreamsAndADiff) {
    const std::string le = golden_code("list_empty");
    const std::string golden_out = platform::read_file(suite::golden_dir() / "list_empty.stdout");
    ASSERT_EQ(golden_out, "[]\n") << "the rows below show the golden output as it is recorded";
    const std::string here = platform::path_to_utf8(cwd);
    const std::string list_run = ran(fake_tool, "live list", here);
    const std::string missing = platform::path_to_utf8(work.path() / "no-such-dir" / "quorl");
    const std::string enoent = "No such file or directory (os error 2)";
    std::string reader_error;
    try {
        suite::JsonValue::parse("debug: picking\n{\"kind\":\"auto\"}");
    } catch (const suite::JsonError& e) {
        reader_error = e.what();
    }

    struct Row {
        const char* title;
        const char* case_name;
        std::string tool, script, anchor, message;
    };
    const Row rows[] = {
        {"wrong exit code", "golden_list_empty", fake_tool,
         section("list", {out("[]\n"), err("No live agents.\n"), "exit 7"}),
         "expect_exit(code, golden_exit_code(\"list_empty\")",
         "assertion `left == right` failed: exit code mismatch for list_empty\n  left: 7\n right: " +
             le + "\n\nfailed check: exit code: expected " + le + ", actual 7\n" + list_run +
             "  ended:     exit code 7\n--- stdout (3 bytes) ---\n| []\n--- stderr (16 bytes) ---\n| No live agents." +
             home_tree(fake_tool)},
        {"crash by a signal", "golden_unknown_cmd", fake_tool,
         section("foobar", {err("partial \xff"), "exit kill"}), "expect_exit(code, 2,",
         "assertion `left == right` failed: unknown subcommand should exit 2 (the argument "
         "parser's status for a usage error)\n  left: -1\n right: 2\n\n"
         "failed check: exit code: expected 2, actual -1, killed by signal 9 (SIGKILL)\n" +
             ran(fake_tool, "live foobar", here) +
             "  ended:     killed by signal 9 (SIGKILL)\n--- stdout (0 bytes) ---\n--- stderr (9 bytes) ---\n"
             "| partial \\xff\n\\ No newline at end of file" + home_tree(fake_tool)},
        {"missing tool", "golden_list_empty", missing, "", "run_tool(",
         "failed to run live.sh list: " + enoent + "\n\n" + ran(missing, "live list", here) +
             "  ended:     not started: " + enoent +
             "\n  note:      QUORL_BINARY names the tool; a bare name is looked up on PATH, a path "
             "with a directory in it is taken from the suite's working directory (" +
             platform::path_to_utf8(cwd) + ")"},
        {"stdout with CR LF", "golden_list_empty", fake_tool,
         section("list", {out("[]\r\n"), err("No live agents.\n"), "exit " + le}),
         "fail_equality(debug_bytes(",
         "assertion `left == right` failed\n  left: [91, 93, 13, 10]\n right: [91, 93, 10]\n\n"
         "failed check: stdout of the tool against the golden file " +
             platform::path_to_utf8(suite::golden_dir() / "list_empty.stdout") +
             ": expected \"[]\\n\", actual \"[]\\r\\n\" (first difference at byte 2)\n" + list_run + "  ended:     exit code " + le +
             "\n--- stdout (4 bytes) ---\n| []\\r\n--- stderr (16 bytes) ---\n| No live agents.\n"
             "diff of expected (-) and actual (+):\n--- " +
             platform::path_to_utf8(suite::golden_dir() / "list_empty.stdout") +
             " (golden)\n+++ stdout of the tool\n@@ -1 +1 @@\n-[]\n+[]\\r" + home_tree(fake_tool)},
        {"bad selection document", "pick_spec_one_offline_agent_emits_auto", fake_tool,
         section("pick-spec", {out("debug: picking\n{\"kind\":\"auto\"}\n"), "exit 0"}),
         "selection_document(out, \"valid JSON on auto\"",
         "valid JSON on auto: " + reader_error + "\n\n" +
             ran(fake_tool, "live pick-spec", here, "<HOME>/repo") +
             "  ended:     exit code 0\n--- stdout (31 bytes) ---\n| debug: picking\n| {\"kind\":\"auto\"}\n"
             "--- stderr (0 bytes) ---" +
             home_tree(fake_tool, "\n  repo/\n    .claude/\n      LIVE_AGENT_IDS.json (" +
                                      std::to_string(suite::one_agent_registry_text().size()) +
                                      " bytes)")},
    };
    for (const Row& row : rows) {
        const SuiteRun r = run_case(row.case_name, row.tool, row.script, {{"GOLDEN_EXPLAIN", "1"}});
        EXPECT_EQ(r.report, failed_report(row.case_name, location(row.case_name, row.anchor), row.message))
            << row.title << "\nstderr: " << r.errors;
        EXPECT_EQ(r.status, 101) << row.title;
        EXPECT_TRUE(left_in(r.tmp).empty()) << row.title;
    }
}

TEST_F(Explained, AFailureBeforeTheToolRanShowsWhatItCan) {
    const std::string no_tmp = platform::path_to_utf8(work.path() / "no-tmp");
    const SuiteRun r = run_case("golden_list_empty", fake_tool, "",
                                {{"GOLDEN_EXPLAIN", "1"}, {"TMPDIR", no_tmp}});
    EXPECT_EQ(r.report,
              failed_report("golden_list_empty", location("golden_list_empty", "sandbox_home("),
                            "an error result was not expected: No such file or directory (os error 2)\n\n"
                            "what was run: nothing; the case failed before it started the tool\n"
                            "  home:      not made; the temporary directory is " + no_tmp + "\n"
                            "  tool:      " + fake_tool))
        << r.errors;
}

// A tool the suite stopped: the headline says where its streams are, and
// only the explanation shows them, escaped (without GOLDEN_EXPLAIN the
// headline holds them as they are: the limits' end-to-end test).
TEST_F(Explained, AStoppedToolsOutputIsShownOnce) {
    const SuiteRun r = run_case("golden_list_empty", fake_tool, section("list", {err("starting\n"), "flood-out"}),
                                {{"GOLDEN_EXPLAIN", "1"}, {"GOLDEN_TOOL_OUTPUT_LIMIT", "20"}});
    EXPECT_EQ(r.report,
              failed_report("golden_list_empty", location("golden_list_empty", "run_tool("),
                            "failed to run live.sh list: the tool wrote more than 20 bytes to standard output and "
                            "was stopped\n--- stdout (20 bytes) and stderr (9 bytes): shown below, escaped, after "
                            "\"ended:\" ---\n\n" +
                                ran(fake_tool, "live list", platform::path_to_utf8(cwd)) +
                                "  ended:     killed by signal 9 (SIGKILL), stopped by the suite\n"
                                "--- stdout (20 bytes) ---\n| flood 00000000\n| flood\n\\ No newline at end of file\n"
                                "--- stderr (9 bytes) ---\n| starting" +
                                home_tree(fake_tool)))
        << r.errors;
    EXPECT_EQ(r.status, 101);
}

// What a failing check looked at: the exact phrases and the stream they were
// looked for in, the path of a JSON field with both values, and the home as
// a tree where a file one letter off stands next to the one the case wanted.
TEST_F(Explained, TheFailingCheckSaysWhatItLookedAt) {
    const std::string pw = golden_code("pulse_wait_too_short");
    const std::string cs = golden_code("context_save");
    struct Row {
        const char* title;
        const char* case_name;
        std::string script, checked;
    };
    const Row rows[] = {
        {"phrase missing from stderr", "golden_pulse_wait_too_short",
         section("pulse-wait", {out("Minimum pulse period is 60 seconds\n"), err("minimum pulse period is 60 seconds\n"),
                                exit_with(pw)}),
         "what was checked:\n  looked for: \"Minimum pulse period is 60 seconds\"\n"
         "              (exact and case-sensitive)\n  in:         stderr of the tool (35 bytes)\n"},
        {"neither usage word", "golden_unknown_cmd",
         section("foobar", {err("error: foobar: usage: see help\n"), exit_with("2")}),
         "what was checked:\n  looked for: \"unrecognized subcommand\"\n          or: \"Usage\"\n"
         "              (exact and case-sensitive)\n  in:         stderr of the tool (31 bytes)\n"},
        // Searched decoded: an ill-formed byte became U+FFFD (three bytes).
        {"phrase missing from a stream with a bad byte", "golden_list_psyches_empty",
         section("list-psyches", {err("No psyche agents\xff\n"), exit_with(golden_code("list_psyches_empty"))}),
         "  in:         stderr of the tool (20 bytes)\n"},
        {"phrase missing, both streams empty", "golden_list_psyches_empty",
         section("list-psyches", {exit_with(golden_code("list_psyches_empty"))}),
         "  in:         stdout or stderr of the tool (both are this text) (0 bytes)\n"},
        {"wrong JSON field", "pick_spec_zero_agents_emits_prompt_new",
         section("pick-spec", {out("{\"kind\":\"prompt-new\",\"options\":[{\"label\":\"repo-bug-handlr\"},{},{}]}\n")}),
         "what was checked:\n  field:      options[0].label\n  expected:   \"repo-bug-handler\"\n"
         "  actual:     String(\"repo-bug-handlr\")\n"},
        {"context in the wrong folder", "golden_context_save",
         section("context-save", {"write vesk psyche/tracked/testid.md inline-summary", exit_with(cs)}),
         "home after the run (<HOME>):\n  .claude/\n    settings.json (" +
             std::to_string(suite::settings_json(fake_tool).size()) +
             " bytes)\n  .vesk/\n    psyche/\n      tracked/\n        testid.md (14 bytes)\n"},
    };
    for (const Row& row : rows) {
        const SuiteRun r = run_case(row.case_name, fake_tool, row.script, {{"GOLDEN_EXPLAIN", "1"}});
        EXPECT_NE(r.report.find(row.checked), std::string::npos) << row.title << "\n" << r.report;
        EXPECT_EQ(r.status, 101) << row.title;
    }
}

// The re-run line, pasted into a shell with the home kept, runs the tool
// exactly as the case did: same arguments, variables, directory and input,
// also when the tool's path, the working directory and TMPDIR (so the home)
// hold bytes that are not UTF-8.
TEST_F(Explained, TheReRunLineReproducesTheRun) {
    struct Row {
        const char* title;
        std::string odd; // put into each path's names
    };
    const Row rows[] = {{"plain names", ""}, {"names that are not UTF-8", "\xff\xfe' $x"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const fs::path tool_dir = work.path() / ("bin" + row.odd);
        fs::create_directories(tool_dir);
        fs::remove(tool_dir / "quorl");
        fs::create_symlink(fake_tool, tool_dir / "quorl");
        cwd = work.path() / ("cwd" + row.odd);
        tmp_prefix = "tmp" + row.odd;
        const fs::path log = work.path() / "tool.log";
        const std::string logged = "log " + platform::path_to_utf8(log);
        const std::string script = section("pick-spec", {logged, out("not json\n")});
        const SuiteRun r = run_case("pick_spec_zero_agents_emits_prompt_new",
                                    platform::path_to_utf8(tool_dir / "quorl"), script,
                                    {{"GOLDEN_EXPLAIN", "1"}, {"GOLDEN_KEEP_HOME", "1"}});
        const std::string from_suite = platform::read_file(log);
        // The report masks the home; the line is taken from the unmasked output.
        const std::regex rerun("  re-run:    (cd [^\n]*)\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.report, m, rerun)) << r.report;
        // Only text a terminal shows as it is: what is not UTF-8 would come back changed.
        EXPECT_TRUE(runner::is_valid_utf8(m[1].str())) << m[1].str();
        fs::remove(log);
        platform::Command shell;
        shell.program = "/bin/sh";
        const std::string line = m[1].str();
        // The kept home is all that is left in the run's TMPDIR.
        const std::vector<std::string> kept = left_in(r.tmp);
        ASSERT_EQ(kept.size(), 1u);
        shell.args = {"-c", std::regex_replace(line, std::regex("<HOME>"), platform::path_to_utf8(r.tmp / kept[0]))};
        shell.env_overrides = {{"FAKE_QUORL_SCRIPT", platform::path_to_utf8(work.path() / ("script" + std::to_string(runs)))}};
        const platform::ProcessOutput again = platform::run_process(shell);
        EXPECT_EQ(again.out, "not json\n") << again.err << line;
        EXPECT_EQ(platform::read_file(log), from_suite);
    }
}

// However large the outputs, the diff aligns a bounded window of each and
// says where the texts start to differ.
TEST_F(Explained, TheDiffOfALargeOutputIsBounded) {
    std::string big;
    for (int i = 0; i < 60000; ++i) big += "agent " + std::to_string(i) + "\n";
    const SuiteRun r = run_case("golden_list_empty", fake_tool,
                                section("list", {out(big), err("No live agents.\n"), exit_with(golden_code("list_empty"))}),
                                {{"GOLDEN_EXPLAIN", "1"}});
    EXPECT_NE(r.report.find("... 49702 more lines of the diff left out\n"
                            "... the texts differ from line 1 on; only lines 1 to 1 of the expected text "
                            "and 1 to 50000 of the actual one were compared\n"),
              std::string::npos)
        << r.report.substr(r.report.size() - 1500);
    EXPECT_EQ(r.status, 101);
}
#endif

TEST_F(Explained, WithTheVariablesOffTheNoticeIsAsBefore) {
    const std::string le = golden_code("list_empty");
    const std::string script = section("list", {out("[]\n"), err("No live agents.\n"), "exit 7"});
    const std::string expected =
        failed_report("golden_list_empty",
                      location("golden_list_empty", "expect_exit(code, golden_exit_code(\"list_empty\")"),
                      "assertion `left == right` failed: exit code mismatch for list_empty\n  left: 7\n right: " + le);
    for (const char* off : {"", "0"}) {
        const SuiteRun r = run_case("golden_list_empty", fake_tool, script,
                               {{"GOLDEN_EXPLAIN", off}, {"GOLDEN_KEEP_HOME", off}});
        EXPECT_EQ(r.report, expected) << "value '" << off << "'";
        EXPECT_TRUE(left_in(r.tmp).empty());
    }
}

TEST_F(Explained, KeepHomeKeepsTheHomeOfAFailedCaseOnly) {
    const std::string le = golden_code("list_empty");
    const std::string failing = section("list", {out("[]\n"), err("No live agents.\n"), "exit 7"});
    const SuiteRun failed = run_case("golden_list_empty", fake_tool, failing, {{"GOLDEN_KEEP_HOME", "1"}});
    EXPECT_EQ(failed.report,
              failed_report("golden_list_empty",
                            location("golden_list_empty", "expect_exit(code, golden_exit_code(\"list_empty\")"),
                            "assertion `left == right` failed: exit code mismatch for list_empty\n  "
                            "left: 7\n right: " + le + "\n\nhome kept: <HOME>"));
    const std::vector<std::string> kept = left_in(failed.tmp);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(failed.tmp / kept[0] / ".claude" / "settings.json"));

    const std::string passing = section("list", {out("[]\n"), err("No live agents.\n"), "exit " + le});
    const SuiteRun passed = run_case("golden_list_empty", fake_tool, passing, {{"GOLDEN_KEEP_HOME", "1"}});
    EXPECT_EQ(passed.status, 0) << passed.report;
    EXPECT_TRUE(left_in(passed.tmp).empty());
}

#ifndef _WIN32
TEST_F(Explained, BacktraceNamesTheCaseFunctionAndLeavesOutTheFailureMachinery) {
    const std::string script = section("list", {out("[]\n"), "exit 7"});
    const SuiteRun r = run_case("golden_list_empty", fake_tool, script, {{"GOLDEN_BACKTRACE", "1"}});
    EXPECT_EQ(r.status, 101);
    const auto start = r.report.find("stack backtrace:\n");
    ASSERT_NE(start, std::string::npos) << r.report;
    const std::string trace = r.report.substr(start);
    // The first frame is the case's check, the case function among the next.
    EXPECT_NE(trace.find("suite::expect_exit("), std::string::npos) << trace;
    EXPECT_NE(trace.find("golden_list_empty()"), std::string::npos) << trace;
    EXPECT_NE(trace.find("at " + location("golden_list_empty", "expect_exit(code, golden_exit_code(\"list_empty\")")
                                     .substr(0, std::string(case_file).size() + 3)),
              std::string::npos)
        << trace;
    for (const char* machinery : {"raise_failure", "write_failure_notice", "capture_backtrace"})
        EXPECT_EQ(trace.find(machinery), std::string::npos) << machinery << "\n" << trace;
}
#endif

// ---- A golden exit code of -1 ----------------------------------------------

// -1 is the code of a run that ended without one: a death by signal on POSIX,
// exit code 0xFFFFFFFF on Windows. A golden file may hold it (recording never
// writes it): such a run then passes, and against another golden code it
// fails, the summary and the explanation saying how the tool ended. The
// installed program is copied beside golden files of the test's own.
class GoldenMinusOne : public Explained {
protected:
    void install_with(const std::string& clear_psyche_none) {
        const fs::path bin = work.path() / "installed" / "bin";
        const fs::path golden = bin / GOLDEN_INSTALLED_ROOT / "tests" / "golden" / "live";
        // Both: Windows takes the ".." of the root without bin existing.
        platform::create_directories(bin);
        platform::create_directories(golden);
        fs::copy(suite::golden_dir(), golden, fs::copy_options::overwrite_existing);
        platform::write_file(golden / "clear_psyche_none.exitcode", clear_psyche_none + "\n");
        const fs::path suite_copy = bin / fs::path(GOLDEN_LIVE_INSTALLED).filename();
        fs::copy_file(GOLDEN_LIVE_INSTALLED, suite_copy, fs::copy_options::overwrite_existing);
        program = platform::path_to_utf8(suite_copy);
    }
};

TEST_F(GoldenMinusOne, MatchesARunWithoutACodeAndNothingElse) {
#ifdef _WIN32
    // main returning -1: the process's exit code is 0xFFFFFFFF.
    const std::string no_code = "exit -1", how = " (0xFFFFFFFF)", ended = "exit code -1 (0xFFFFFFFF)";
#else
    const std::string no_code = "exit kill", how = ", killed by signal 9 (SIGKILL)", ended = "killed by signal 9 (SIGKILL)";
#endif
    struct Row {
        std::string golden, tool;
        std::string summary; // empty: the case passes
        std::string ended;
    };
    const Row rows[] = {
        {"-1", no_code, "", ""},
        {"0", no_code, "exit code: expected 0, actual -1" + how, ended},
        {"-1", "exit 0", "exit code: expected -1, actual 0", "exit code 0"},
        // 255 is a code of its own, never the -1 of a run without one.
        {"-1", "exit 255", "exit code: expected -1, actual 255", "exit code 255"},
    };
    const fs::path junit = work.path() / "junit.xml";
    for (const Row& row : rows) {
        SCOPED_TRACE("golden " + row.golden + ", tool: " + row.tool);
        install_with(row.golden);
        const std::string script = section("clear-psyche", {row.tool});
        const SuiteRun r = run_case("golden_clear_psyche_none", fake_tool, script,
                                    {{"GOLDEN_EXPLAIN", "1"}, {"GOLDEN_JUNIT_PATH", platform::path_to_utf8(junit)}});
        const std::string document = platform::read_file(junit);
        if (row.summary.empty()) {
            EXPECT_EQ(r.status, 0) << r.report << r.errors;
            EXPECT_NE(r.report.find("test golden_clear_psyche_none ... ok\n"), std::string::npos) << r.report;
            EXPECT_EQ(document.find("<failure"), std::string::npos) << document;
            continue;
        }
        EXPECT_EQ(r.status, 101) << r.report << r.errors;
        EXPECT_NE(r.report.find("assertion `left == right` failed: exit code mismatch for clear_psyche_none\n"),
                  std::string::npos)
            << r.report;
        EXPECT_NE(r.report.find("\n\nfailed check: " + row.summary + "\nwhat was run:\n"), std::string::npos)
            << r.report;
        EXPECT_NE(r.report.find("\n  ended:     " + row.ended + "\n"), std::string::npos) << r.report;
        EXPECT_NE(document.find("<failure message=\"" + row.summary + "\" type=\"assert\">"), std::string::npos)
            << document;
    }
}

// ---- GOLDEN_JUNIT_PATH -----------------------------------------------------

class JunitFile : public Explained {
protected:
    const std::vector<std::string> junit_args = {"-Z", "unstable-options", "--format", "junit",
                                                 "--test-threads=1"};
    const std::pair<std::string, std::string> unstable{"GOLDEN_ALLOW_UNSTABLE", "1"};

#ifndef _WIN32
    // xmllint's exit status and output (its error output when it fails).
    std::pair<std::optional<std::int32_t>, std::string> xmllint(std::vector<std::string> args) {
        platform::Command command;
        command.program = "xmllint";
        command.args = std::move(args);
        try {
            const auto r = platform::run_process(command);
            return {r.status.code, r.status.code == 0 ? r.out : r.err};
        } catch (const platform::Error& e) {
            return {std::nullopt, std::string("xmllint: ") + e.description()};
        }
    }

    // Valid per the Jenkins JUnit schema, by a reader that knows nothing of our writer.
    void expect_valid(const fs::path& file) {
        const auto [code, text] = xmllint({"--noout", "--schema", JUNIT_SCHEMA, platform::path_to_utf8(file)});
        EXPECT_EQ(code, 0) << text << platform::read_file(file);
    }
#endif

    // The file less what it adds for CI: the suite's name, wall time, start
    // and host, measured times, and a message and the notice on each
    // failure. Checks on the way that every case has them.
    static std::string without_ci_additions(std::string document) {
        static const std::regex head(
            R"re(<testsuites name="golden_live" tests="([0-9]+)" failures="([0-9]+)" errors="([0-9]+)" time="[0-9.]+">)re"
            R"re(<testsuite name="golden_live" package="golden_live" id="0" errors="\3" failures="\2" tests="\1" )re"
            R"re(skipped="([0-9]+)" time="[0-9.]+" timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z" )re"
            R"re(hostname="[^"]+" >)re");
        EXPECT_TRUE(std::regex_search(document, head)) << document;
        document = std::regex_replace(document, head,
                                      "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"$3\" "
                                      "failures=\"$2\" tests=\"$1\" skipped=\"$4\" >");
        static const std::regex time(R"re( time="([0-9.]+)")re");
        for (auto it = std::sregex_iterator(document.begin(), document.end(), time); it != std::sregex_iterator(); ++it)
            EXPECT_NE((*it)[1].str(), "0") << "an unmeasured time in " << document;
        static const std::regex failure(R"(<failure message="[^"]+" type="assert">.*?</failure>)");
        EXPECT_EQ(document.find("<failure type=\"assert\""), std::string::npos) << document;
        return std::regex_replace(std::regex_replace(document, time, " time=\"0\""), failure,
                                  "<failure type=\"assert\"/>");
    }

    // Thread numbers and homes vary between runs only where a case failed;
    // the fake tool's failing rows fail alike every time.
    void expect_same_document(const std::string& tool, const std::string& script,
                              std::vector<std::string> console_args, bool json) {
        const fs::path file = work.path() / "reports" / "junit.xml";
        platform::create_directories(file.parent_path());
        platform::write_file(file, "old contents");
        const SuiteRun console = run(console_args, tool, script,
                                {{"GOLDEN_JUNIT_PATH", platform::path_to_utf8(file)}, unstable});
        const SuiteRun reference = run(junit_args, tool, script, {unstable});
        const std::string document = platform::read_file(file);
        EXPECT_EQ(without_ci_additions(document), reference.report);
        EXPECT_EQ(console.status, reference.status);
        EXPECT_EQ(left_in(file.parent_path()), std::vector<std::string>{"junit.xml"});
        if (json) {
            // Standard output is the JSON event stream, a value a line.
            std::size_t lines = 0, start = 0;
            for (std::size_t nl; (nl = console.report.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
                EXPECT_TRUE(nlohmann::json::accept(console.report.substr(start, nl - start)));
            EXPECT_GT(lines, 2u);
        } else {
            EXPECT_NE(console.report.find("\ntest result: "), std::string::npos) << console.report;
        }
#ifndef _WIN32
        expect_valid(file);
#endif
    }
};

TEST_F(JunitFile, PassingRunBesideThePrettyReport) {
    expect_same_document(standin_tool, "", {"--test-threads=1"}, false);
}

TEST_F(JunitFile, FailingRunBesideThePrettyReport) {
    const std::string script =
        section("list", {out("a]]>b\n"), err("<?x\n"), "exit 7"}) + section("*", {"exit 3"});
    expect_same_document(fake_tool, script, {"--test-threads=1"}, false);
}

TEST_F(JunitFile, FailingRunBesideTheJsonEvents) {
    const std::string script = section("*", {err("no\n"), "exit 3"});
    expect_same_document(fake_tool, script,
                         {"-Z", "unstable-options", "--format", "json", "--test-threads=1"}, true);
}

TEST_F(JunitFile, AFolderThatCannotTakeTheFileIsFatalBeforeAnyCase) {
    const fs::path not_a_folder = work.path() / "plain";
    platform::write_file(not_a_folder, "");
    const struct {
        fs::path path;
        std::string reason;
    } rows[] = {
        {work.path() / "missing" / "junit.xml",
         "the folder " + platform::path_to_utf8(work.path() / "missing") + " does not exist"},
        {not_a_folder / "junit.xml", platform::path_to_utf8(not_a_folder) + " is not a folder"},
    };
    for (const auto& row : rows) {
        const std::string value = platform::path_to_utf8(row.path);
        const SuiteRun r = run({}, standin_tool, "", {{"GOLDEN_JUNIT_PATH", value}});
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(r.report, "");
        static const std::regex where("^fatal error at [^\n]*:[0-9]+:[0-9]+:\n");
        EXPECT_TRUE(std::regex_search(r.errors, where)) << r.errors;
        EXPECT_EQ(std::regex_replace(r.errors, where, ""),
                  "GOLDEN_JUNIT_PATH is `" + value + "`, a file that cannot be written there: " +
                      row.reason + "\n");
        EXPECT_TRUE(left_in(r.tmp).empty());
    }
}

TEST_F(JunitFile, ListingWritesNothing) {
    const fs::path file = work.path() / "junit.xml";
    const SuiteRun r = run({"--list"}, standin_tool, "", {{"GOLDEN_JUNIT_PATH", platform::path_to_utf8(file)}});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(file));
}

#ifndef _WIN32
// The file's failure element: the failure's one-line summary as its message
// and the whole notice as its text; the time is the measured one.
TEST_F(JunitFile, EachFailureCarriesItsMessageItsNoticeAndItsTime) {
    const fs::path file = work.path() / "junit.xml";
    const SuiteRun r = run_case("golden_list_empty", fake_tool, section("*", {out("[]\n"), "exit 7"}),
                                {{"GOLDEN_JUNIT_PATH", platform::path_to_utf8(file)}});
    EXPECT_EQ(r.status, 101);
    // The captured output as the console shows it; the notice ends it.
    const std::string block = "---- golden_list_empty stdout ----\n";
    const auto from = r.report.find(block);
    const auto to = r.report.find("\n\nfailures:\n    golden_list_empty");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << r.report;
    const std::string captured = r.report.substr(from + block.size(), to - from - block.size());
    const std::string notice = captured.substr(captured.find("thread 'golden_list_empty' (2) failed at "));
    const std::string message = notice.substr(notice.find('\n') + 1);
    EXPECT_EQ(message.substr(0, message.find('\n')),
              "assertion `left == right` failed: exit code mismatch for list_empty");

    const auto text_of = [&](const std::string& xpath) {
        auto [code, text] = xmllint({"--xpath", xpath, platform::path_to_utf8(file)});
        EXPECT_EQ(code, 0) << text;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    // The message stands alone: what was compared and both values.
    EXPECT_EQ(text_of("string(//failure/@message)"), "exit code: expected " + golden_code("list_empty") + ", actual 7");
    EXPECT_EQ(text_of("string(//failure)"), notice);
    EXPECT_EQ(text_of("string(//failure/@type)"), "assert");
    EXPECT_EQ(text_of("string(//testcase/system-out)"), captured);
    static const std::regex measured("0\\.[0-9]*[1-9]|[1-9][0-9]*(\\.[0-9]*[1-9])?");
    const std::string time = text_of("string(//testcase/@time)");
    EXPECT_TRUE(std::regex_match(time, measured)) << time;
    expect_valid(file);
}

// The line that stands alone, for each kind of check: what was compared
// (exit code, stdout, a field and whether it is missing, a file at its
// absolute path, a stream searched for a phrase), with the expected and the
// actual value labelled and cut short. It is the JUnit file's message and,
// with GOLDEN_EXPLAIN, the explanation's first line; the notice is as before.
TEST_F(JunitFile, TheFailedCheckStandsAloneInTheMessageAndTheExplanation) {
    const std::string le = golden_code("list_empty");
    const std::string cs = golden_code("context_save");
    const std::string long_line(200, 'x');
    struct Row {
        const char* title;
        const char* case_name;
        std::string script, summary, notice_start;
    };
    const Row rows[] = {
        {"exit code", "golden_list_empty", section("list", {out("[]\n"), "exit 7"}),
         "exit code: expected " + le + ", actual 7",
         "assertion `left == right` failed: exit code mismatch for list_empty\n  left: 7\n"},
        {"stdout, cut short around the first difference", "golden_list_empty",
         section("list", {out("[]\n" + long_line + "\n"), "exit " + le}),
         "stdout of the tool against the golden file " +
             platform::path_to_utf8(suite::golden_dir() / "list_empty.stdout") +
             ": expected \"[]\\n\", actual \"[]\\n" + long_line.substr(0, 57) + "\"... (204 bytes) "
             "(first difference at byte 3)",
         "assertion `left == right` failed\n  left: [91, 93, 10, 120,"},
        {"a field", "pick_spec_zero_agents_emits_prompt_new",
         section("pick-spec", {out("{\"kind\":\"prompt-new\",\"options\":[{\"label\":\"x\"},{},{}]}\n")}),
         "field options[0].label: expected \"repo-bug-handler\", actual \"x\"",
         "assertion `left == right` failed\n  left: String(\"x\")\n"},
        {"a missing field", "pick_spec_zero_agents_emits_prompt_new",
         section("pick-spec", {out("{\"kind\":\"prompt-new\",\"options\":[{},{},{}]}\n")}),
         "field options[0].label: missing, expected \"repo-bug-handler\"",
         "assertion `left == right` failed\n  left: Null\n"},
        {"a file the tool made", "golden_context_save",
         section("context-save", {"write vesk psyches/tracked/testid.md other", exit_with(cs)}),
         "file <HOME>/.vesk/psyches/tracked/testid.md: expected to contain \"inline-summary\", actual \"other\"",
         "context file should contain 'inline-summary', got: other\n"},
        {"a phrase in stderr", "golden_list_empty", section("list", {out("[]\n"), err("nothing\n"), "exit " + le}),
         "stderr of the tool: expected to contain \"No live agents.\", actual \"nothing\\n\"",
         "list_empty stderr should contain 'No live agents.', got: nothing\n"},
    };
    const fs::path file = work.path() / "junit.xml";
    for (const Row& row : rows) {
        const SuiteRun plain = run_case(row.case_name, fake_tool, row.script,
                                        {{"GOLDEN_JUNIT_PATH", platform::path_to_utf8(file)}});
        EXPECT_EQ(plain.status, 101) << row.title;
        // The console's notice keeps its form: no summary there.
        EXPECT_NE(plain.report.find(row.notice_start), std::string::npos) << row.title << "\n" << plain.report;
        EXPECT_EQ(plain.report.find("failed check:"), std::string::npos) << row.title << "\n" << plain.report;
        auto [code, message] = xmllint({"--xpath", "string(//failure/@message)", platform::path_to_utf8(file)});
        EXPECT_EQ(code, 0) << message;
        if (!message.empty() && message.back() == '\n') message.pop_back();
        // The home's random name, as the run masks it in the report.
        message = std::regex_replace(message, std::regex(R"([^ ]*[/\\]\.tmp[A-Za-z0-9]{6})"), "<HOME>");
        EXPECT_EQ(message, row.summary) << row.title;

        const SuiteRun explained = run_case(row.case_name, fake_tool, row.script, {{"GOLDEN_EXPLAIN", "1"}});
        EXPECT_NE(explained.report.find("\n\nfailed check: " + row.summary + "\nwhat was run:\n"), std::string::npos)
            << row.title << "\n" << explained.report;
    }
}

// Links are followed and the file they lead to replaced in its own folder; a
// FIFO and a link to one of the suite's own descriptors are written through.
// (Device nodes: made here, never the machine's /dev.)
TEST_F(JunitFile, WrittenWhereThePathLeadsNeverReplacingALinkOrADevice) {
    const auto run_with = [&](const fs::path& path) {
        return run({"--exact", "golden_list_empty"}, standin_tool, "",
                   {{"GOLDEN_JUNIT_PATH", platform::path_to_utf8(path)}});
    };
    const auto is_document = [](const std::string& text) {
        return text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites name=\"golden_live\" ", 0) == 0 &&
               text.ends_with("</testsuites>\n") && text.find("golden_list_empty") != std::string::npos;
    };

    // A relative link to a link into an artifacts folder.
    const fs::path artifacts = work.path() / "artifacts";
    platform::create_directories(artifacts);
    const fs::path target = artifacts / "junit.xml";
    platform::write_file(target, "stale");
    fs::create_symlink(target, work.path() / "link.xml");
    fs::create_symlink("link.xml", work.path() / "link2.xml");
    EXPECT_EQ(run_with(work.path() / "link2.xml").status, 0);
    EXPECT_TRUE(fs::is_symlink(work.path() / "link.xml"));
    EXPECT_TRUE(fs::is_symlink(work.path() / "link2.xml"));
    EXPECT_TRUE(is_document(platform::read_file(target))) << platform::read_file(target);
    EXPECT_EQ(left_in(artifacts), std::vector<std::string>{"junit.xml"});
    expect_valid(target);

    // A dangling link: its target is made.
    fs::create_symlink(artifacts / "new.xml", work.path() / "dangling.xml");
    EXPECT_EQ(run_with(work.path() / "dangling.xml").status, 0);
    EXPECT_TRUE(fs::is_symlink(work.path() / "dangling.xml"));
    EXPECT_TRUE(is_document(platform::read_file(artifacts / "new.xml")));

    // A link to the suite's standard output: the document follows the report there.
    fs::create_symlink("/proc/self/fd/1", work.path() / "stdout.xml");
    const SuiteRun to_stdout = run_with(work.path() / "stdout.xml");
    EXPECT_EQ(to_stdout.status, 0);
    const auto doc_at = to_stdout.report.find("<?xml");
    ASSERT_NE(doc_at, std::string::npos) << to_stdout.report;
    EXPECT_NE(to_stdout.report.substr(0, doc_at).find("\ntest result: ok."), std::string::npos);
    EXPECT_TRUE(is_document(to_stdout.report.substr(doc_at))) << to_stdout.report;
    EXPECT_TRUE(fs::is_symlink(work.path() / "stdout.xml"));

    // A FIFO, read while the suite runs.
    const fs::path fifo = work.path() / "fifo";
    platform::Command mkfifo;
    mkfifo.program = "mkfifo";
    mkfifo.args = {platform::path_to_utf8(fifo)};
    ASSERT_EQ(platform::run_process(mkfifo).status.code, 0);
    std::string received;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    const SuiteRun through_fifo = run_with(fifo);
    // Whatever happened, the reader gets its end of file: opened for reading
    // and writing, a FIFO never blocks.
    { std::fstream unblock(fifo, std::ios::in | std::ios::out | std::ios::binary); }
    reader.join();
    EXPECT_EQ(through_fifo.status, 0) << through_fifo.errors;
    EXPECT_TRUE(is_document(received)) << received;
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);

    // A character device node like /dev/null, made here (root only).
    const fs::path null_node = work.path() / "null";
    platform::Command mknod;
    mknod.program = "mknod";
    mknod.args = {platform::path_to_utf8(null_node), "c", "1", "3"};
    if (platform::run_process(mknod).status.code != 0) GTEST_SKIP() << "mknod needs root; the device row is left out";
    EXPECT_EQ(run_with(null_node).status, 0);
    EXPECT_EQ(fs::symlink_status(null_node).type(), fs::file_type::character);
    for (const auto& entry : fs::recursive_directory_iterator(work.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

// A FIFO for a report: nobody comes to read it, or a reader comes and never
// reads (its pipe is full before the run starts). Each costs a few seconds,
// a warning naming the file and status 101, never a hang; the console report
// is whole all the same.
TEST_F(JunitFile, AFifoNobodyReadsCostsAWarningAndTheStatusNeverAHang) {
    const fs::path fifo = work.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifo_text = platform::path_to_utf8(fifo);
    const std::string script = section("list", {out("[]\n"), err("No live agents.\n"), exit_with(golden_code("list_empty"))});
    const std::regex passed("test result: ok\\. 1 passed");
    struct Row {
        const char* title;
        bool logfile;       // else GOLDEN_JUNIT_PATH
        bool reader;        // a reader holds the FIFO open, its pipe full
        std::string error;  // a regex for the end of standard error
    };
    const std::string not_taken = "the reader took [0-9]+ of [0-9]+ bytes within 5 seconds; the rest is not written\n$";
    const Row rows[] = {
        {"log, nobody reads", true, false,
         "error: io error when listing tests: a named pipe \\(FIFO\\) that no one opened for reading within 5 seconds\n$"},
        {"log, a reader that never reads", true, true, "warning: --logfile `" + fifo_text + "`: " + not_taken},
        {"JUnit, nobody reads", false, false,
         "error: io error when listing tests: GOLDEN_JUNIT_PATH " + fifo_text + ": no one opened it for reading within 5 seconds\n$"},
        {"JUnit, a reader that never reads", false, true,
         "error: io error when listing tests: GOLDEN_JUNIT_PATH " + fifo_text + ": " + not_taken},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        int read_end = -1, write_end = -1;
        if (row.reader) {
            read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            write_end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(read_end, 0);
            ASSERT_GE(write_end, 0);
            const std::string chunk(4096, 'x');
            while (::write(write_end, chunk.data(), chunk.size()) > 0) {
            }
        }
        const SuiteRun r = row.logfile
                               ? run({"--exact", "golden_list_empty", "--logfile", fifo_text}, fake_tool, script, {})
                               : run({"--exact", "golden_list_empty"}, fake_tool, script,
                                     {{"GOLDEN_JUNIT_PATH", fifo_text}});
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        EXPECT_EQ(r.status, 101);
        EXPECT_TRUE(std::regex_search(r.errors, std::regex(row.error))) << r.errors;
        // Nobody reads the log: the run ends before its first case.
        EXPECT_EQ(std::regex_search(r.report, passed), !(row.logfile && !row.reader)) << r.report;
        EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
        EXPECT_TRUE(left_in(r.tmp).empty());
    }
}

// The JUnit file is written where its path led when the run started: a
// tool that aims the path at the log meanwhile (a link made in the suite's
// working directory) gets the document refused, and the log stays the log.
TEST_F(JunitFile, APathReAimedDuringTheRunIsNotWritten) {
    const fs::path log = work.path() / "run.log";
    const fs::path link = cwd / "junit.xml";
    const std::string script = section("list", {"symlink cwd junit.xml " + platform::path_to_utf8(log), out("[]\n"),
                                                 err("No live agents.\n"), exit_with(golden_code("list_empty"))});
    const SuiteRun r = run({"--exact", "golden_list_empty", "--logfile", platform::path_to_utf8(log)}, fake_tool, script,
                           {{"GOLDEN_JUNIT_PATH", platform::path_to_utf8(link)}});
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.errors.ends_with("error: io error when listing tests: GOLDEN_JUNIT_PATH " + platform::path_to_utf8(link) +
                                   ": it led to " + platform::path_to_utf8(link) + " when the run started and leads to " +
                                   platform::path_to_utf8(log) + " now (or another file is there); the document is "
                                   "not written\n"))
        << r.errors;
    EXPECT_TRUE(std::regex_match(platform::read_file(log), std::regex("ok golden_list_empty( <[0-9.]+>)?\n")))
        << platform::read_file(log);
    fs::remove(link);
}

// A run refused before any case leaves no older document standing: the
// file holds one error that names the refusal, valid per the schema. The
// log's own file is never taken for it.
TEST_F(JunitFile, ARefusedRunReplacesAnOlderDocumentWithItsError) {
    const fs::path file = work.path() / "junit.xml";
    struct Row {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string message;
    };
    const Row rows[] = {
        {{}, {{"GOLDEN_TOOL_TIMEOUT", "soon"}}, ""},
        {{}, {{"GOLDEN_TEST_THREADS", "x"}}, "GOLDEN_TEST_THREADS is `x`, should be a positive integer."},
        {{"--no-such-option"}, {}, "Unrecognized option: 'no-such-option'"},
        {{"--logfile", platform::path_to_utf8(work.path() / "no-such-folder" / "log")}, {}, ""},
    };
    for (const Row& row : rows) {
        platform::write_file(file, "<?xml version=\"1.0\"?><testsuites><testsuite name=\"test\" tests=\"14\"/></testsuites>\n");
        auto env = row.env;
        env.emplace_back("GOLDEN_JUNIT_PATH", platform::path_to_utf8(file));
        const SuiteRun r = run(row.args, fake_tool, "", env);
        EXPECT_EQ(r.status, 101) << r.errors;
        const std::string doc = platform::read_file(file);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(doc, m, std::regex("<testsuite name=\"golden_live\" [^>]* errors=\"1\" failures=\"0\" "
                                                         "tests=\"1\" [^>]*>"
                                                         "<testcase classname=\"golden_live\" name=\"run refused\" "
                                                         "time=\"0\"><error message=\"([^\"]*)\" type=\"refused\">"
                                                         "([^<]*)</error>")))
            << doc;
        // The same text as the element's own, for a reader that shows only that.
        EXPECT_EQ(m[2].str(), m[1].str());
        // The message is the one on standard error.
        const std::string message = std::regex_replace(m[1].str(), std::regex("&apos;"), "'");
        EXPECT_FALSE(message.empty());
        if (!row.message.empty()) {
            EXPECT_EQ(message, row.message);
        }
        EXPECT_NE(r.errors.find(message), std::string::npos) << r.errors << "\n" << message;
        expect_valid(file);
    }
}

#endif

#ifdef _WIN32
// NUL is a device: the document goes into it, and no file of that name is made.
TEST_F(JunitFile, NulIsWrittenThroughNotReplaced) {
    for (const std::string value : {"NUL", "nul"}) {
        const SuiteRun r = run({"--exact", "golden_list_empty"}, standin_tool, "", {{"GOLDEN_JUNIT_PATH", value}});
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
        EXPECT_TRUE(left_in(cwd).empty()) << value;
    }
}
#endif

// A directory, or the --logfile's own file, is refused before any case runs.
TEST_F(JunitFile, ADirectoryOrTheLogFileIsRefusedBeforeAnyCase) {
    const fs::path folder = work.path() / "folder";
    platform::create_directories(folder);
    const fs::path log = work.path() / "run.log";
    platform::write_file(log, "kept");
    const std::string folder_text = platform::path_to_utf8(folder), log_text = platform::path_to_utf8(log);
    struct Row {
        std::string junit_path;
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Row> rows = {
        {folder_text, {}, "GOLDEN_JUNIT_PATH is `" + folder_text + "`, a directory: name a file for the JUnit document"},
        {log_text, {"--logfile", log_text},
         "GOLDEN_JUNIT_PATH and --logfile both name `" + log_text +
             "`: one report would overwrite the other; give each a file of its own"},
        {platform::path_to_utf8(work.path() / "new.log"), {"--logfile", platform::path_to_utf8(work.path() / "new.log")},
         "GOLDEN_JUNIT_PATH and --logfile both name `" + platform::path_to_utf8(work.path() / "new.log") +
             "`: one report would overwrite the other; give each a file of its own"},
    };
#ifndef _WIN32
    fs::create_symlink(folder, work.path() / "folder-link");
    fs::create_symlink(log, work.path() / "log-link");
    const std::string folder_link = platform::path_to_utf8(work.path() / "folder-link");
    rows.push_back({folder_link, {}, "GOLDEN_JUNIT_PATH is `" + folder_link + "`, a directory: name a file for the JUnit document"});
    rows.push_back({platform::path_to_utf8(work.path() / "log-link"), {"--logfile", log_text},
                    "GOLDEN_JUNIT_PATH and --logfile both name `" + log_text +
                        "`: one report would overwrite the other; give each a file of its own"});
#endif
    for (const Row& row : rows) {
        const SuiteRun r = run(row.args, fake_tool, "", {{"GOLDEN_JUNIT_PATH", row.junit_path}});
        EXPECT_EQ(r.status, 101) << row.junit_path;
        EXPECT_EQ(r.report, "") << row.junit_path;
        static const std::regex fatal("fatal error at [^\n]*:[0-9]+:[0-9]+:\n");
        EXPECT_TRUE(r.errors.ends_with(row.message + "\n") && std::regex_search(r.errors, fatal)) << r.errors;
        EXPECT_TRUE(left_in(r.tmp).empty()) << row.junit_path;
        EXPECT_EQ(platform::read_file(log), "kept");
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_FALSE(fs::exists(work.path() / "new.log"));
    }
}

} // namespace
