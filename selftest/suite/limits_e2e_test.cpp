// The limits on each tool run, end to end: the built suite runs the fake tool
// under GOLDEN_TOOL_TIMEOUT and GOLDEN_TOOL_OUTPUT_LIMIT. A tool that hangs
// or floods fails its case in the run-failure form, with what it wrote so
// far; its whole tree is gone afterwards (a grandchild that ignores SIGTERM
// and one that left for a session of its own included); the other cases go
// on; a bad value of either variable ends the run before any case starts.
// Every run gets a fresh TMPDIR, which must be empty again afterwards.
#include "selftest/common/case_names.h"
#include "selftest/common/case_source.h"
#ifdef __linux__
#include "selftest/common/outside_processes.h"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#endif

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "suite/fixtures/fixtures.h"
#include "suite/fixtures/tool_streams.h"

namespace fs = std::filesystem;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string fake_tool = FAKE_QUORL;

#ifdef _WIN32
const std::string separator = "\\";
#else
const std::string separator = "/";
#endif

// Where run_tool reports for a case: the call's first parenthesis on its line.
std::string run_tool_location(std::string_view case_name) {
    const std::string text = platform::read_file(suite::project_root() / "tests/golden_live.cpp");
    const std::size_t head = text.find("TC(" + std::string(case_name) + ") {");
    const std::size_t call = text.find("run_tool(", head);
    const std::size_t line_start = text.rfind('\n', call) + 1;
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(call), '\n') + 1;
    return "tests" + separator + "golden_live.cpp:" + std::to_string(line) + ":" +
           std::to_string(call - line_start + std::string_view("run_tool").size() + 1);
}

std::string mask(std::string text) {
    static const std::pair<std::regex, std::string> masks[] = {
        {std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in <T>"},
        {std::regex("time=\"[0-9.]+\""), "time=\"<T>\""},
        {std::regex(R"(fatal error at [^\n]*:[0-9]+:[0-9]+:)"), "fatal error at POS:"},
        // Thread numbers follow the order in which parallel cases started.
        {std::regex(R"(' \([0-9]+\) failed at )"), "' (N) failed at "},
    };
    for (const auto& [pattern, replacement] : masks) text = std::regex_replace(text, pattern, replacement);
    return text;
}

const char* const backtrace_hint =
    "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";

std::string filtered_out(std::size_t selected) {
    return std::to_string(selftest::case_names.size() - selected) + " filtered out";
}

// Whether a process that the tool's tree left is still running. One that was
// killed but not reaped yet (a zombie) runs no more and counts as gone.
bool alive(long pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::string stat;
    try {
        stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
#endif
}

// Waits until none is alive (a killed process takes a moment to go); gives
// up after a minute so that a broken build fails instead of hanging.
bool all_gone(const std::vector<long>& pids) {
    for (int i = 0; i < 6000; ++i) {
        if (std::none_of(pids.begin(), pids.end(), alive)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void kill_all(const std::vector<long>& pids) {
    for (long pid : pids) {
#ifdef _WIN32
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
#else
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
    }
}

struct SuiteRun {
    bool ended = true; // false: still running after two minutes, and stopped
    std::optional<std::int32_t> status;
    std::string out;    // masked
    std::string err;    // masked
    std::vector<std::string> left_behind; // what TMPDIR still holds
};

class Limits : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();
    int runs = 0;

    fs::path file(const std::string& name) const { return work.path() / name; }
    std::string pid_file(const std::string& name) const { return platform::path_to_utf8(file(name)); }

    std::vector<long> read_pids(std::initializer_list<std::string> names) const {
        std::vector<long> pids;
        for (const std::string& name : names) {
            if (!platform::exists(file(name))) continue;
            pids.push_back(std::stol(platform::read_file(file(name))));
        }
        return pids;
    }

    SuiteRun run_suite(std::vector<std::string> args, const std::string& script,
                       std::vector<std::pair<std::string, std::string>> env) {
        const std::string n = std::to_string(++runs);
        const fs::path tmp = work.path() / ("tmp" + n);
        platform::create_directories(tmp);
        const fs::path script_file = work.path() / ("script" + n);
        platform::write_file(script_file, script);
        const fs::path cwd = work.path() / "cwd";
        platform::create_directories(cwd);

        platform::Command command;
        command.program = golden_live;
        command.args = std::move(args);
        command.env_overrides = {
            {"TMPDIR", platform::path_to_utf8(tmp)},   {"TMP", platform::path_to_utf8(tmp)},
            {"TEMP", platform::path_to_utf8(tmp)},     {"QUORL_BINARY", fake_tool},
            {"FAKE_QUORL_SCRIPT", platform::path_to_utf8(script_file)},
            {"GOLDEN_BACKTRACE", "0"},
        };
        command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
        command.working_dir = platform::path_to_utf8(cwd);
        // A suite that never ends fails the test instead of hanging it.
        platform::RunLimits limits;
        limits.timeout = std::chrono::minutes(2);
        const platform::ProcessOutput output = platform::run_process(command, limits);
        SuiteRun run{output.stopped == platform::Stopped::no, output.status.code, mask(output.out),
                     mask(output.err), {}};
        for (const auto& entry : fs::directory_iterator(tmp))
            run.left_behind.push_back(entry.path().filename().string());
        return run;
    }
};

std::string failed_notice(std::string_view name, std::string_view message) {
    return "\nthread '" + std::string(name) + "' (N) failed at " + run_tool_location(name) + ":\n" +
           std::string(message) + "\n" + backtrace_hint;
}

std::string failed_report(std::string_view name, std::string_view message) {
    const std::string n(name);
    return "\nrunning 1 test\ntest " + n + " ... FAILED\n\nfailures:\n\n---- " + n + " stdout ----\n" +
           failed_notice(name, message) + "\n\nfailures:\n    " + n +
           "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; " + filtered_out(1) +
           "; finished in <T>\n\n";
}

std::string passed_report(std::string_view name) {
    return "\nrunning 1 test\ntest " + std::string(name) +
           " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " + filtered_out(1) +
           "; finished in <T>\n\n";
}

// A tool that starts two grandchildren, writes a little and hangs.
std::string hanging_script(const std::string& group_pid, const std::string& session_pid) {
    return "[list]\nout partial\\n\nerr working\nout more\\n\ngrandchild " + group_pid + "\ndetached " +
           session_pid + "\nsleep 1000\n";
}

const std::string hang_message =
    "failed to run live.sh list: the tool ran longer than 4 s and was stopped\n" +
    suite::labelled_streams("partial\nmore\n", "working");

TEST_F(Limits, TimeoutEndsAHangingToolAndItsWholeTree) {
    const SuiteRun run = run_suite({"--exact", "golden_list_empty", "--test-threads=1"},
                                   hanging_script(pid_file("group"), pid_file("session")),
                                   {{"GOLDEN_TOOL_TIMEOUT", "4"}});
    const std::vector<long> left = read_pids({"group", "session"});
    EXPECT_EQ(run.out, failed_report("golden_list_empty", hang_message)) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(run.left_behind.empty());
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(all_gone(left));
    kill_all(left);
}

#ifdef __linux__
// A tool that exits at once while a process it started keeps its output open
// for ever: the run ends with the tool (a second's grace for the leftover,
// which is then ended), with or without a time limit, and the case's checks
// decide. No time-limit headline, even under a limit shorter than that grace;
// with GOLDEN_EXPLAIN a failure names the leftover ended.
TEST_F(Limits, ARunEndsWithItsToolWhateverHoldsItsOutput) {
    struct Row {
        std::string title;
        std::vector<std::pair<std::string, std::string>> env;
        int exit; // the tool's; 2 passes the case
    };
    const std::vector<Row> rows = {
        {"no limit", {}, 2},
        {"a limit", {{"GOLDEN_TOOL_TIMEOUT", "30"}}, 2},
        // Still room for the tool to start its holder and exit on a loaded machine.
        {"a limit shorter than the grace", {{"GOLDEN_TOOL_TIMEOUT", "0.8"}}, 2},
        {"explained failure", {{"GOLDEN_EXPLAIN", "1"}}, 3},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const std::string holder = "holder" + std::to_string(++n);
        const std::string script = "[foobar]\ngrandchild " + pid_file(holder) + "\nwait-file " + pid_file(holder) +
                                   "\nerr error: unrecognized subcommand 'foobar'\\n\nexit " +
                                   std::to_string(row.exit) + "\n";
        const SuiteRun run = run_suite({"--exact", "golden_unknown_cmd", "--test-threads=1"}, script, row.env);
        const std::vector<long> left = read_pids({holder});
        EXPECT_TRUE(run.ended) << "the run went on with the leftover";
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.left_behind.empty());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(all_gone(left)) << "the leftover is still running";
        kill_all(left);
        if (row.exit == 2) {
            EXPECT_EQ(run.out, passed_report("golden_unknown_cmd"));
            EXPECT_EQ(run.status, 0);
            continue;
        }
        EXPECT_EQ(run.status, 101);
        EXPECT_EQ(run.out.find("ran longer than"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("unknown subcommand should exit 2"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\n  leftovers: 1 process(es) it started were still running and were ended: "
                               "fake_quorl (pid " +
                               std::to_string(left[0]) + ")\n"),
                  std::string::npos)
            << run.out;
    }
}

// A tool that hands its standard output to a process outside the run, over
// a unix socket: that process is left alone, the run ends after its grace,
// and the case fails naming the holder, confined or not. A process the tool
// started that holds the output too is ended, and not named.
TEST_F(Limits, AnOutputHeldFromOutsideIsNamedAndItsHolderLeftAlone) {
    const struct {
        std::string title;
        std::vector<std::pair<std::string, std::string>> env;
        bool own_holder; // a detached grandchild holds the output as well
        bool reaches = true; // confined without the network, the socket outside is refused
    } rows[] = {
        {"unconfined", {}, false},
        {"confined, with the network", {{"GOLDEN_CONFINE", "1"}, {"GOLDEN_ALLOW_NETWORK", "1"}}, false},
        {"with a holder of its own", {}, true},
        {"confined", {{"GOLDEN_CONFINE", "1"}}, false, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        const std::string tag = std::to_string(++n);
        const selftest::DescriptorHolder outside(pid_file("sock" + tag));
        const std::string own = row.own_holder ? "detached " + pid_file("own" + tag) + "\nwait-file " +
                                                     pid_file("own" + tag) + "\n"
                                               : "";
        const std::string script = "[foobar]\n" + own + "send-out " + outside.path +
                                   "\nerr error: unrecognized subcommand 'foobar'\\n\nexit 2\n";
        const SuiteRun run = run_suite({"--exact", "golden_unknown_cmd", "--test-threads=1"}, script, row.env);
        const std::vector<long> left = read_pids({"own" + tag});
        EXPECT_TRUE(run.ended);
        EXPECT_TRUE(outside.alive()) << "the suite ended a process it did not start";
        EXPECT_EQ(left.size(), row.own_holder ? 1u : 0u);
        EXPECT_TRUE(all_gone(left)) << "the tool's own holder is still running";
        kill_all(left);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.left_behind.empty());
        const std::string message =
            row.reaches ? "failed to run quorl live foobar: the output was still held by pid " +
                              std::to_string(outside.pid) + " (outside-holder), which this run did not start\n" +
                              suite::labelled_streams("", "error: unrecognized subcommand 'foobar'\n")
                        : "failed to run quorl live foobar: the tool tried to reach outside its run: unix socket " +
                              outside.path + " (refused)\n" +
                              suite::labelled_streams("", "fake_quorl: send-out: cannot connect to " + outside.path + "\n");
        EXPECT_EQ(run.out, failed_report("golden_unknown_cmd", message)) << run.err;
    }
}
#endif

TEST_F(Limits, OtherCasesGoOnAndTheJunitDocumentIsWhole) {
    const std::string script =
        hanging_script(pid_file("group"), pid_file("session")) +
        "[foobar]\nerr error: unrecognized subcommand 'foobar'\\n\nexit 2\n"
        "[clear-psyche]\nexit " +
        std::to_string(suite::read_exit_code_file(suite::golden_dir() / "clear_psyche_none.exitcode")) + "\n";
    const std::vector<std::string> names = {"golden_clear_psyche_none", "golden_list_empty", "golden_unknown_cmd"};
    std::vector<std::string> args = {"--exact", "--format", "junit", "-Zunstable-options", "--test-threads=2"};
    args.insert(args.end(), names.begin(), names.end());
    const SuiteRun run = run_suite(args, script, {{"GOLDEN_TOOL_TIMEOUT", "4"}, {"GOLDEN_ALLOW_UNSTABLE", "1"}});
    const std::vector<long> left = read_pids({"group", "session"});

    // The cases in the order they finished: the hanging one last.
    const auto passed = [](const std::string& name) {
        return "<testcase classname=\"integration\" name=\"" + name + "\" time=\"<T>\"/>";
    };
    const std::string pass_both = run.out.find(passed(names[0])) < run.out.find(passed(names[2]))
                                      ? passed(names[0]) + passed(names[2])
                                      : passed(names[2]) + passed(names[0]);
    // In CDATA, each line feed is written as a character reference between sections.
    const std::string notice = std::regex_replace(failed_notice("golden_list_empty", hang_message),
                                                  std::regex("\n"), "]]>&#xA;<![CDATA[");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" package=\"test\" "
        "id=\"0\" errors=\"0\" failures=\"1\" tests=\"3\" skipped=\"0\" >" +
        pass_both + "<testcase classname=\"integration\" name=\"golden_list_empty\" time=\"<T>\">" +
        "<failure type=\"assert\"/><system-out><![CDATA[" + notice + "]]></system-out></testcase>" +
        "<system-out/><system-err/></testsuite></testsuites>\n";
    EXPECT_EQ(run.out, expected) << run.err;
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(run.left_behind.empty());
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(all_gone(left));
    kill_all(left);
}

// GOLDEN_RUN_TIMEOUT ends a run whose tool hangs (and GOLDEN_TOOL_TIMEOUT is
// unset) as an interrupt would, with its own status and a line that names
// the case then running; the case that finished stays reported, the hung
// tool's whole tree is ended and no home is left.
TEST_F(Limits, RunTimeLimitEndsTheRunNamingTheCasesThenRunning) {
    const std::string script = hanging_script(pid_file("group"), pid_file("session")) +
                               "[foobar]\nerr error: unrecognized subcommand 'foobar'\\n\nexit 2\n";
    const SuiteRun run = run_suite({"--exact", "golden_list_empty", "golden_unknown_cmd", "--test-threads=2"},
                                   script, {{"GOLDEN_RUN_TIMEOUT", "3"}});
    const std::vector<long> left = read_pids({"group", "session"});
    EXPECT_EQ(run.err, "error: the run's time limit (GOLDEN_RUN_TIMEOUT=3 seconds) was reached with 1 of 2 tests "
                       "finished; running then: golden_list_empty\n");
    EXPECT_EQ(run.out, "\nrunning 2 tests\ntest golden_unknown_cmd ... ok\n\ntest run interrupted: 1 of 2 tests "
                       "finished\n\n");
    EXPECT_EQ(run.status, 124);
    EXPECT_TRUE(run.left_behind.empty());
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(all_gone(left));
    kill_all(left);
}

// A variable of ours misspelt limits nothing: it gets one warning line
// naming the one meant, before any case, and the run goes on as without it.
// A name of ours that golden_live does not read gets none.
TEST_F(Limits, AMisspeltVariableIsNamedWithTheOneMeant) {
    const std::string script = "[foobar]\nerr error: unrecognized subcommand 'foobar'\\n\nexit 2\n";
    const std::string warning = "warning: GOLDEN_TOOL_TIMOUT is not a variable of golden_live; did you mean "
                                "GOLDEN_TOOL_TIMEOUT?\n";
    const SuiteRun run = run_suite({"--exact", "golden_unknown_cmd", "--test-threads=1"}, script,
                                   {{"GOLDEN_TOOL_TIMOUT", "1"}, {"GOLDEN_BUILD_DIR", "build"}});
    EXPECT_EQ(run.err, warning);
    EXPECT_EQ(run.out, passed_report("golden_unknown_cmd"));
    EXPECT_EQ(run.status, 0);
    const SuiteRun listed = run_suite({"--list", "--exact", "golden_unknown_cmd"}, script,
                                      {{"GOLDEN_TOOL_TIMOUT", "1"}, {"GOLDEN_EXPLIAN", "1"}});
    EXPECT_EQ(listed.err, "warning: GOLDEN_EXPLIAN is not a variable of golden_live; did you mean GOLDEN_EXPLAIN?\n" +
                              warning);
    EXPECT_EQ(listed.out, "golden_unknown_cmd: test\n\n1 test, 0 benchmarks\n");
    EXPECT_EQ(listed.status, 0);
}

TEST_F(Limits, OutputLimitStopsAFloodingToolWithTheFirstBytesKept) {
    const SuiteRun run = run_suite({"--exact", "golden_list_empty", "--test-threads=1"},
                                   "[list]\nerr starting\\n\nflood-out\n",
                                   {{"GOLDEN_TOOL_OUTPUT_LIMIT", "1M"}});
    std::string flood;
    for (unsigned long n = 0; flood.size() < (1u << 20); ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "flood %08lu\n", n);
        flood += line;
    }
    flood.resize(1u << 20);
    const std::string message =
        "failed to run live.sh list: the tool wrote more than 1M (1048576 bytes) to standard output and "
        "was stopped\n" +
        suite::labelled_streams(flood, "starting\n");
    EXPECT_EQ(run.out, failed_report("golden_list_empty", message)) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(run.left_behind.empty());
#ifndef _WIN32
    // The suite kept a mebibyte of a stream that had no end; the largest of
    // the finished processes, the suite among them, stayed small.
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 64L * 1024) << "peak resident set size in KiB";
#endif
}

TEST_F(Limits, BadValuesEndTheRunBeforeAnyCase) {
    const std::pair<std::string, std::string> rows[] = {
        {"GOLDEN_TOOL_TIMEOUT", "0"},          {"GOLDEN_TOOL_TIMEOUT", "-1"},
        {"GOLDEN_TOOL_TIMEOUT", "abc"},        {"GOLDEN_TOOL_TIMEOUT", "1e3"},
        {"GOLDEN_TOOL_TIMEOUT", "30s"},        {"GOLDEN_TOOL_OUTPUT_LIMIT", "0"},
        {"GOLDEN_TOOL_OUTPUT_LIMIT", "1.5M"},  {"GOLDEN_TOOL_OUTPUT_LIMIT", "10X"},
        {"GOLDEN_TOOL_OUTPUT_LIMIT", "1k"},   {"GOLDEN_RUN_TIMEOUT", "0"},
        {"GOLDEN_RUN_TIMEOUT", "abc"},        {"GOLDEN_RUN_TIMEOUT", "10m"},
    };
    for (const auto& [var, value] : rows) {
        const std::string log = platform::path_to_utf8(file("log"));
        const SuiteRun run = run_suite({"--test-threads=1"}, "[*]\nlog " + log + "\n", {{var, value}});
        const std::string hint = var != "GOLDEN_TOOL_OUTPUT_LIMIT"
                                     ? "should be a positive number of seconds."
                                     : "should be a positive number of bytes, optionally followed by K, M or G.";
        EXPECT_EQ(run.out, "") << var << "=" << value;
        EXPECT_EQ(run.err, "fatal error at POS:\n" + var + " is `" + value + "`, " + hint + "\n")
            << var << "=" << value;
        EXPECT_EQ(run.status, 101) << var << "=" << value;
        EXPECT_TRUE(run.left_behind.empty()) << var << "=" << value;
        EXPECT_FALSE(platform::exists(file("log"))) << "a case ran with " << var << "=" << value;
    }
}

TEST_F(Limits, UnsetEmptyOrUnreachedLimitsChangeNothing) {
    const std::string script = "[foobar]\nerr error: unrecognized subcommand 'foobar'\\n\nexit 2\n";
    const std::vector<std::pair<std::string, std::string>> rows[] = {
        {},
        {{"GOLDEN_TOOL_TIMEOUT", ""}, {"GOLDEN_TOOL_OUTPUT_LIMIT", ""}},
        {{"GOLDEN_TOOL_TIMEOUT", "600"}, {"GOLDEN_TOOL_OUTPUT_LIMIT", "1G"}},
        // Exactly as much as the tool writes to standard error.
        {{"GOLDEN_TOOL_TIMEOUT", "600"}, {"GOLDEN_TOOL_OUTPUT_LIMIT", "40"}},
        // A run that ends first: no word of its time limit.
        {{"GOLDEN_RUN_TIMEOUT", "600"}, {"GOLDEN_RUN_TIMEOUT", "600"}},
    };
    for (const auto& env : rows) {
        const SuiteRun run = run_suite({"--exact", "golden_unknown_cmd", "--test-threads=1"}, script, env);
        const std::string title = env.empty() ? "unset" : env[0].second + ", " + env[1].second;
        EXPECT_EQ(run.out, passed_report("golden_unknown_cmd")) << title << "\n" << run.err;
        EXPECT_EQ(run.err, "") << title;
        EXPECT_EQ(run.status, 0) << title;
        EXPECT_TRUE(run.left_behind.empty()) << title;
    }
}


// The context file that golden_context_save reads was made by the tool, so it
// may be anything: only a regular file is read, up to the output limit (64 MiB
// without one), and anything else fails the case naming the path and what
// stands there. A named pipe must not hang the suite, nor /dev/zero fill its
// memory.
TEST_F(Limits, AContextFileThatIsNoRegularFileOrTooLargeFailsItsCase) {
    struct Row {
        std::string title;
        std::vector<std::string> shape;
        std::vector<std::pair<std::string, std::string>> env;
        std::string what; // after "PATH is "
    };
    const std::string file = "psyches/tracked/testid.md";
    std::vector<Row> rows = {
        {"a directory", {"mkdir vesk " + file}, {}, "a directory, not a regular file"},
        {"larger than the output limit",
         {"mkdir vesk psyches/tracked", "fill vesk " + file + " 1025"},
         {{"GOLDEN_TOOL_OUTPUT_LIMIT", "1K"}},
         "larger than the 1024 bytes read from it at most"},
        {"larger than 64 MiB without a limit",
         {"mkdir vesk psyches/tracked", "fill vesk " + file + " 67108865"},
         {},
         "larger than the 67108864 bytes read from it at most"},
#ifndef _WIN32
        {"a named pipe", {"mkdir vesk psyches/tracked", "fifo vesk " + file}, {}, "a named pipe (FIFO), not a regular file"},
        {"a link to /dev/zero",
         {"mkdir vesk psyches/tracked", "symlink vesk " + file + " /dev/zero"},
         {},
         "a character device, not a regular file"},
#endif
    };
    const std::string exit_line =
        "exit " + std::to_string(suite::read_exit_code_file(suite::golden_dir() / "context_save.exitcode")) + "\n";
    const std::string at = selftest::location("golden_context_save", "read_text(");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        std::string script = "[context-save]\n";
        for (const std::string& line : row.shape) script += line + "\n";
        const SuiteRun run =
            run_suite({"--exact", "golden_context_save", "--test-threads=1"}, script + exit_line, row.env);
        const std::string path = "<HOME>" + separator + ".vesk" + separator + "psyches" + separator + "tracked" +
                                 separator + "testid.md";
        const std::string expected =
            "\nrunning 1 test\ntest golden_context_save ... FAILED\n\nfailures:\n\n---- golden_context_save "
            "stdout ----\n\nthread 'golden_context_save' (N) failed at " +
            at + ":\nan error result was not expected: " + path + " is " + row.what + "\n" + backtrace_hint +
            "\n\nfailures:\n    golden_context_save\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 "
            "measured; " +
            filtered_out(1) + "; finished in <T>\n\n";
        const std::string actual = std::regex_replace(run.out, std::regex(R"([^ \n]*\.tmp[A-Za-z0-9]{6})"), "<HOME>");
        EXPECT_EQ(actual, expected) << run.err;
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.left_behind.empty());
    }
}


// Values are taken exactly or refused. A number too large for its limit says
// so; a variable of ours that is not valid Unicode stops the run before any
// case instead of passing for unset; a QUORL_BINARY whose bytes are not UTF-8
// names the tool all the same on POSIX, so no case runs against another.
TEST_F(Limits, ValuesAreTakenExactlyOrRefused) {
    struct Row {
        std::vector<std::string> args;
        std::pair<std::string, std::string> env;
        std::string message;
    };
    std::vector<Row> rows = {
        {{}, {"GOLDEN_TOOL_TIMEOUT", "99999999999"},
         "GOLDEN_TOOL_TIMEOUT is `99999999999`, too large: at most 9223372036.854775807 seconds."},
        {{}, {"GOLDEN_RUN_TIMEOUT", "99999999999"},
         "GOLDEN_RUN_TIMEOUT is `99999999999`, too large: at most 9223372036.854775807 seconds."},
        {{}, {"GOLDEN_TOOL_OUTPUT_LIMIT", "99999999999999999999"},
         "GOLDEN_TOOL_OUTPUT_LIMIT is `99999999999999999999`, too large: at most 18446744073709551615 bytes."},
        {{}, {"GOLDEN_ALLOW_NETWORK", "yes"}, "GOLDEN_ALLOW_NETWORK is `yes`, should be 1 (on) or 0 (off)."},
    };
#ifndef _WIN32
    // Each read where it is read: the experimental ones with their options.
    const std::vector<std::string> experimental = {"-Zunstable-options", "--report-time", "--shuffle-seed=1"};
    for (const char* variable : {"GOLDEN_TOOL_TIMEOUT", "GOLDEN_TOOL_OUTPUT_LIMIT", "GOLDEN_TEST_THREADS",
                                 "GOLDEN_JUNIT_PATH", "GOLDEN_EXPLAIN", "GOLDEN_KEEP_HOME", "GOLDEN_BACKTRACE",
                                 "GOLDEN_NOCAPTURE", "GOLDEN_SHUFFLE", "GOLDEN_TIME_INTEGRATION", "GOLDEN_RUN_TIMEOUT",
                                 "GOLDEN_ALLOW_NETWORK"})
        rows.push_back({experimental, {variable, "1\xff"}, std::string(variable) + " is not valid Unicode"});
    rows.push_back({{"-Zunstable-options"}, {"GOLDEN_ALLOW_UNSTABLE", "\xff"}, "GOLDEN_ALLOW_UNSTABLE is not valid Unicode"});
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.env.first + "=" + row.env.second);
        const std::string log = platform::path_to_utf8(file("log"));
        std::vector<std::string> args = {"--test-threads=1"};
        if (row.env.first == "GOLDEN_TEST_THREADS") args.clear();
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::vector<std::pair<std::string, std::string>> env = {row.env};
        if (row.env.first != "GOLDEN_ALLOW_UNSTABLE") env.push_back({"GOLDEN_ALLOW_UNSTABLE", "1"});
        const SuiteRun run = run_suite(args, "[*]\nlog " + log + "\n", env);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "fatal error at POS:\n" + row.message + "\n");
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.left_behind.empty());
        EXPECT_FALSE(platform::exists(file("log"))) << "a case ran";
    }
#ifndef _WIN32
    // The tool under a name that is not UTF-8 exits 42: its case fails on that.
    const fs::path tool = work.path() / "quorl-\xff";
    fs::copy_file(fake_tool, tool);
    const SuiteRun run = run_suite({"--exact", "golden_unknown_cmd"}, "[foobar]\nexit 42\n",
                                   {{"QUORL_BINARY", tool.string()}});
    EXPECT_NE(run.out.find("\n  left: 42\n right: 2\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(run.left_behind.empty());
#endif
}

} // namespace
