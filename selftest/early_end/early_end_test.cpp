// The built suite ended before its cases finish: interrupted by SIGINT or
// SIGTERM (sent to the suite alone, as a CI runner does, or to its process
// group, as a terminal does), stopped by --fail-fast, or cut off by a closed
// output pipe, while the fake tool hangs with a grandchild that ignores
// SIGTERM and holds the output pipes. Afterwards the suite's private TMPDIR
// must be empty and no process of the tool's tree alive (every process that
// carries the test's own script path in its environment); an interrupted
// suite dies by the signal it was sent and leaves a whole report.
//
// Nothing here is timed: the tests wait for events (pid files, the suite's
// end, the tools' end), each under a generous guard against a hang.
#include "selftest/common/case_names.h"
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/tempdir.h"

namespace fs = std::filesystem;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string fake_tool = FAKE_QUORL;

using namespace std::chrono_literals;

// A guard against a hang, far above anything these runs need.
constexpr auto hang_guard = 60s;

const std::size_t case_count = selftest::case_names.size();

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until `done` holds, checking every few milliseconds; false when the
// guard ran out first.
bool wait_for(const std::function<bool()>& done, std::chrono::steady_clock::duration guard = hang_guard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Pidfds of the processes that still run (each is readable once its process
// has exited), so that their end is an event to wait for.
std::vector<int> open_pidfds(const std::vector<pid_t>& pids) {
    std::vector<int> fds;
    for (pid_t pid : pids) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// Waits in poll until every process of the pidfds has exited (and closes
// them); false when the guard ran out first.
bool await_exits(std::vector<int> fds, std::chrono::milliseconds guard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    bool all = true;
    while (!polls.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(polls.data(), polls.size(), static_cast<int>(left.count())) == 0) {
            all = false;
            break;
        }
        std::erase_if(polls, [](const pollfd& p) { return p.revents != 0; });
    }
    for (int fd : fds) ::close(fd);
    return all;
}

// Alive and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

std::string mask_times(std::string text) {
    static const std::regex exec_time(R"("exec_time": [0-9.e+-]+)");
    static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
    text = std::regex_replace(text, exec_time, "\"exec_time\": T");
    return std::regex_replace(text, elapsed, "finished in <T>");
}

// The suite started in a process group of its own, with the signals it
// watches at their defaults whatever the test runner left us.
class Suite {
public:
    // `ignored`: a signal the suite inherits ignored, as under nohup.
    // `wrapper`: a command (looked up on PATH) that runs the suite, as
    // `timeout 1` does.
    Suite(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
          int err_fd, int ignored = 0, const std::vector<std::string>& wrapper = {}) {
        std::vector<char*> argv;
        for (const std::string& word : wrapper) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(const_cast<char*>(golden_live.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            if (s != ignored) sigaddset(&defaults, s);
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        if (ignored != 0) ::sigaction(ignored, &ignore, &previous);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        const int rc = posix_spawnp(&pid_, argv.front(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (ignored != 0) ::sigaction(ignored, &previous, nullptr);
        if (rc != 0) pid_ = -1;
    }

    ~Suite() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    bool ended() {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }

    // Waits for the end under the guard; the raw wait status, or nothing.
    std::optional<int> wait() {
        wait_for([&] { return ended(); });
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string describe_status(std::optional<int> status) {
    if (!status) return "still running after the guard";
    if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
    if (WIFEXITED(*status)) return "exited with " + std::to_string(WEXITSTATUS(*status));
    return "status " + std::to_string(*status);
}

class EarlyEnd : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();
    fs::path tmp = work.path() / "tmp";
    fs::path pids = work.path() / "pids";
    fs::path script = work.path() / "script";
    fs::path go = work.path() / "go";
    fs::path out_file = work.path() / "stdout";
    fs::path err_file = work.path() / "stderr";

    void SetUp() override {
        fs::create_directories(tmp);
        fs::create_directories(pids);
    }

    void TearDown() override {
        // Whatever a failed test left running is ended here, not left to the machine.
        for (pid_t pid : tool_pids()) ::kill(pid, SIGKILL);
    }

    std::vector<std::string> environment() const { return environment(script); }

    std::vector<std::string> environment(const fs::path& script_path) const {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view e = *entry;
            if (e.rfind("GOLDEN_", 0) == 0 || e.rfind("TMPDIR=", 0) == 0 ||
                e.rfind("QUORL_BINARY=", 0) == 0 || e.rfind("FAKE_QUORL_SCRIPT=", 0) == 0)
                continue;
            env.emplace_back(e);
        }
        env.push_back("TMPDIR=" + tmp.string());
        env.push_back("QUORL_BINARY=" + fake_tool);
        env.push_back("FAKE_QUORL_SCRIPT=" + script_path.string());
        env.push_back("GOLDEN_ALLOW_UNSTABLE=1");
        return env;
    }

    // The script section that makes the tool hang for the subcommand `word`,
    // with a stubborn grandchild whose pid file is named after the word.
    std::string hanging(std::string_view word) const {
        return "[" + std::string(word) + "]\ngrandchild " + (pids / word).string() + "\nsleep 100000\n";
    }

    // Grandchildren that have written their pid files.
    std::size_t grandchildren() const {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(pids, error))
            if (entry.path().extension() != ".part") ++count;
        return count;
    }

    // Every live process of the tools' trees, other than `except`: tools and
    // their descendants inherit the script's path in their environment.
    std::vector<pid_t> tool_pids(pid_t except = 0) const { return tool_pids(script, except); }

    std::vector<pid_t> tool_pids(const fs::path& script_path, pid_t except = 0) const {
        const std::string mark = "FAKE_QUORL_SCRIPT=" + script_path.string() + std::string(1, '\0');
        std::vector<pid_t> all;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (pid == except || pid == ::getpid()) continue;
            const std::string environment = read_text(entry.path() / "environ");
            const bool carries = environment.rfind(mark, 0) == 0 ||
                                 environment.find(std::string(1, '\0') + mark) != std::string::npos;
            if (carries && alive(pid)) all.push_back(pid);
        }
        return all;
    }

    // Waits until `count` tools have started their grandchildren (a tool and
    // its grandchild each), or the suite ended first (then the test fails
    // with its standard error).
    void await_tools(Suite& suite, std::size_t count) {
        const bool started = wait_for([&] {
            return (grandchildren() >= count && tool_pids(suite.pid()).size() >= 2 * count) || suite.ended();
        });
        ASSERT_TRUE(started) << "the tools did not start";
        ASSERT_FALSE(suite.ended()) << "the suite ended early: " << read_text(err_file);
    }

    // Nothing left: TMPDIR empty, every process of the tools' trees gone.
    void expect_nothing_left(const std::string& title) {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << title << ": TMPDIR holds " << left.front();
        EXPECT_TRUE(wait_for([&] { return tool_pids().empty(); }, 10s))
            << title << ": " << tool_pids().size() << " process(es) of the tools' trees alive";
    }

    // The names in TMPDIR.
    std::set<std::string> tmp_entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp)) names.insert(entry.path().filename().string());
        return names;
    }

    // Daemons that have written their pid files into `dir`.
    static std::size_t daemons_in(const fs::path& dir) {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir, error))
            if (entry.path().extension() != ".part") ++count;
        return count;
    }

    int open_out() { return ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
    int open_err() { return ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
};

// ---- Interrupts to the process and to its group ----------------------------

struct InterruptRow {
    int signal;
    bool to_group;
    int workers;
};

class Interrupted : public EarlyEnd, public testing::WithParamInterface<InterruptRow> {};

// Two cases whose tools hang with stubborn grandchildren; the signal comes
// once as many tools as workers are running.
TEST_P(Interrupted, DiesByTheSignalAndLeavesNothing) {
    const InterruptRow row = GetParam();
    const std::string title = std::string(row.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                              (row.to_group ? " to the group" : " to the process") + ", " +
                              std::to_string(row.workers) + " worker(s)";
    platform::write_file(script, hanging("list") + hanging("foobar"));
    const int out_fd = open_out(), err_fd = open_err();
    Suite suite({"--exact", "golden_list_empty", "golden_unknown_cmd", "--test-threads=" + std::to_string(row.workers)},
                environment(), out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_GT(suite.pid(), 0);
    await_tools(suite, static_cast<std::size_t>(row.workers));

    ASSERT_EQ(::kill(row.to_group ? -suite.pid() : suite.pid(), row.signal), 0);
    const std::optional<int> status = suite.wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == row.signal)
        << title << ": " << describe_status(status) << "\nstderr: " << read_text(err_file);

    // A serial run's open case line is ended; no case had finished.
    const std::string open_line = row.workers == 1 ? "test golden_list_empty ... \n" : "";
    EXPECT_EQ(read_text(out_file),
              "\nrunning 2 tests\n" + open_line + "\ntest run interrupted: 0 of 2 tests finished\n\n")
        << title;
    EXPECT_EQ(read_text(err_file), "") << title;
    expect_nothing_left(title);
}

INSTANTIATE_TEST_SUITE_P(SignalsTargetsAndWorkers, Interrupted,
                         testing::Values(InterruptRow{SIGINT, false, 1}, InterruptRow{SIGINT, false, 2},
                                         InterruptRow{SIGINT, true, 1}, InterruptRow{SIGINT, true, 2},
                                         InterruptRow{SIGTERM, false, 1}, InterruptRow{SIGTERM, false, 2},
                                         InterruptRow{SIGTERM, true, 1}, InterruptRow{SIGTERM, true, 2}),
                         [](const testing::TestParamInfo<InterruptRow>& info) {
                             const InterruptRow& r = info.param;
                             return std::string(r.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                    (r.to_group ? "_to_group_" : "_to_process_") +
                                    std::to_string(r.workers) + "_workers";
                         });

// A signal ignored from the start (nohup) stays ignored: of SIGHUP and then
// SIGTERM, the suite ends by SIGTERM (a watched SIGHUP, the lower number,
// would have been taken first).
TEST_F(EarlyEnd, ASignalIgnoredFromTheStartStaysIgnored) {
    platform::write_file(script, hanging("*"));
    const int out_fd = open_out(), err_fd = open_err();
    Suite suite({"--test-threads=1"}, environment(), out_fd, err_fd, SIGHUP);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_GT(suite.pid(), 0);
    await_tools(suite, 1);

    ASSERT_EQ(::kill(suite.pid(), SIGHUP), 0);
    ASSERT_EQ(::kill(suite.pid(), SIGTERM), 0);
    const std::optional<int> status = suite.wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
        << describe_status(status) << "\nstderr: " << read_text(err_file);
    expect_nothing_left("SIGHUP ignored");
}

// ---- What each report holds after an interrupt ------------------------------

// One case passes, the next one hangs, and the last never starts: the
// report holds the first, closes the second as interrupted and, in the
// machine-readable documents, lists the third as not run.
constexpr const char* passing_case = "golden_clear_psyche_none";
constexpr const char* hanging_case = "golden_list_empty";
constexpr const char* unstarted_case = "golden_unknown_cmd";

struct FormatRow {
    std::string format;
    std::string expected; // standard output, times masked
};

class InterruptedReport : public EarlyEnd, public testing::WithParamInterface<FormatRow> {};

TEST_P(InterruptedReport, HoldsTheFinishedCases) {
    const FormatRow row = GetParam();
    platform::write_file(script, "[clear-psyche]\nexit 0\n" + hanging("list"));
    const fs::path log = work.path() / "log";
    const int out_fd = open_out(), err_fd = open_err();
    Suite suite({"--exact", passing_case, hanging_case, unstarted_case, "--test-threads=1", "-Z", "unstable-options",
                 "--format", row.format, "--logfile", log.string()},
                environment(), out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_GT(suite.pid(), 0);
    await_tools(suite, 1);

    ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
    const std::optional<int> status = suite.wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
        << row.format << ": " << describe_status(status) << "\nstderr: " << read_text(err_file);
    const std::string report = read_text(out_file);
    EXPECT_EQ(mask_times(report), row.expected) << row.format;
    EXPECT_EQ(read_text(log), "ok " + std::string(passing_case) + "\n") << row.format;
    if (row.format == "json") {
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    if (row.format == "junit") {
        const fs::path doc = work.path() / "report.xml";
        platform::write_file(doc, report);
        EXPECT_EQ(std::system(("xmllint --noout '" + doc.string() + "'").c_str()), 0) << report;
        // Never green: the cut-off case is an error, and every selected case is there.
        EXPECT_EQ(std::system(("xmllint --noout --schema '" + std::string(JUNIT_SCHEMA) + "' '" +
                               doc.string() + "' 2>/dev/null").c_str()),
                  0)
            << report;
    }
    expect_nothing_left(row.format);
}

const std::string interrupted_line = "test run interrupted: 1 of 3 tests finished";

std::string interrupted_pretty() {
    return "\nrunning 3 tests\ntest " + std::string(passing_case) + " ... ok\ntest " + std::string(hanging_case) +
           " ... \n\n" + interrupted_line + "\n\n";
}

// time: the value of each time attribute ("0" on standard output).
std::string interrupted_junit(const std::string& time = "0") {
    const std::string start = "<testcase classname=\"integration\" name=\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" "
           "package=\"test\" id=\"0\" errors=\"1\" failures=\"0\" tests=\"3\" skipped=\"1\" >" +
           start + passing_case + "\" time=\"" + time + "\"/>" +
           start + hanging_case + "\" time=\"" + time + "\"><error message=\"the run was interrupted while "
           "this test was running\" type=\"interrupted\"/></testcase>" +
           start + unstarted_case + "\" time=\"" + time + "\"><skipped message=\"not run: the run was interrupted "
           "before this test started\"/></testcase>"
           "<system-out/><system-err>" + interrupted_line + "</system-err></testsuite></testsuites>\n";
}

std::string mask_time_attributes(const std::string& text) {
    static const std::regex time(R"( time="[0-9.]+")");
    return std::regex_replace(text, time, " time=\"T\"");
}

// The JUnit file's head and the times in its texts masked as well.
std::string mask_file(const std::string& text) {
    static const std::regex head(R"re( timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z" hostname="[^"]*")re");
    static const std::regex seconds("[0-9]+\\.[0-9]{3}s\\b");
    return std::regex_replace(std::regex_replace(mask_time_attributes(text), head, " timestamp=\"TS\" hostname=\"H\""),
                              seconds, "Xs");
}

// The file's suite head, times and host masked.
std::string file_head(std::size_t errors, std::size_t failures, std::size_t tests, std::size_t skipped) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites name=\"golden_live\" tests=\"" +
           std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
           std::to_string(errors) + "\" time=\"T\"><testsuite name=\"golden_live\" package=\"golden_live\" id=\"0\" "
           "errors=\"" + std::to_string(errors) + "\" failures=\"" + std::to_string(failures) + "\" tests=\"" +
           std::to_string(tests) + "\" skipped=\"" + std::to_string(skipped) +
           "\" time=\"T\" timestamp=\"TS\" hostname=\"H\" >";
}

// The JUnit file of the interrupted run, masked: each case cut off says what
// ended the run (`what`).
std::string interrupted_file(const std::string& what) {
    const std::string start = "<testcase classname=\"integration\" name=\"";
    const std::string cause = what + " after Xs";
    return file_head(1, 0, 3, 1) + start + passing_case + "\" time=\"T\"/>" + start + hanging_case +
           "\" time=\"T\"><error message=\"the run was interrupted while this test was running\" "
           "type=\"interrupted\">" + cause + ", while this test was running (for Xs); it has no result</error>"
           "</testcase>" + start + unstarted_case + "\" time=\"T\"><skipped message=\"not run: the run was "
           "interrupted before this test started\">not run: " + cause + ", before this test started</skipped>"
           "</testcase><system-out/><system-err>" + interrupted_line + "</system-err></testsuite></testsuites>\n";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, InterruptedReport,
    testing::Values(
        FormatRow{"pretty", interrupted_pretty()},
        FormatRow{"terse", "\nrunning 3 tests\n.\n" + interrupted_line + "\n\n"},
        FormatRow{"json",
                  "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3 }\n"
                  "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" + std::string(passing_case) + "\" }\n"
                  "{ \"type\": \"test\", \"name\": \"" + std::string(passing_case) + "\", \"event\": \"ok\" }\n"
                  "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" + std::string(hanging_case) + "\" }\n"
                  "{ \"type\": \"test\", \"name\": \"" + std::string(hanging_case) + "\", \"event\": \"failed\", "
                  "\"message\": \"the run was interrupted while this test was running\" }\n"
                  "{ \"type\": \"suite\", \"event\": \"interrupted\", \"passed\": 1, \"failed\": 1, "
                  "\"ignored\": 0, \"measured\": 0, \"filtered_out\": " + std::to_string(case_count - 3) +
                  ", \"exec_time\": T }\n"},
        FormatRow{"junit", interrupted_junit()}),
    [](const testing::TestParamInfo<FormatRow>& info) { return info.param.format; });

// A JUnit file asked for beside the console report is closed the same way,
// with measured times, so a cancelled CI job still has a whole document; each
// case cut off says what ended the run: a signal and who sent it (this test,
// or `timeout` at its limit, as a CI job's time limit does), or the run's own
// time limit, in the words of its line on standard error.
TEST_F(EarlyEnd, TheJunitFileBesideTheConsoleHoldsTheFinishedCases) {
    platform::write_file(script, "[clear-psyche]\nexit 0\n" + hanging("list"));
    const fs::path junit = work.path() / "junit.xml";
    std::string own_name = read_text("/proc/self/comm");
    if (!own_name.empty() && own_name.back() == '\n') own_name.pop_back();
    enum class End { sigint, timeout, run_time_limit };
    for (const End end : {End::sigint, End::timeout, End::run_time_limit}) {
        SCOPED_TRACE(end == End::sigint ? "SIGINT from the test" : end == End::timeout ? "timeout" : "GOLDEN_RUN_TIMEOUT");
        std::vector<std::string> env = environment();
        env.push_back("GOLDEN_JUNIT_PATH=" + junit.string());
        if (end == End::run_time_limit) env.push_back("GOLDEN_RUN_TIMEOUT=3");
        const int out_fd = open_out(), err_fd = open_err();
        Suite suite({"--exact", passing_case, hanging_case, unstarted_case, "--test-threads=1"}, env, out_fd, err_fd, 0,
                    // Seconds for the passing case and the hanging tool's start, however loaded the machine.
                    end == End::timeout ? std::vector<std::string>{"timeout", "3"} : std::vector<std::string>{});
        ::close(out_fd);
        ::close(err_fd);
        ASSERT_GT(suite.pid(), 0);
        await_tools(suite, 1);

        if (end == End::sigint) {
            ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
        }
        const std::optional<int> status = suite.wait();
        const bool ended_as_expected = end != End::sigint ? status && WIFEXITED(*status) && WEXITSTATUS(*status) == 124
                                                          : status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT;
        ASSERT_TRUE(ended_as_expected) << describe_status(status) << "\nstderr: " << read_text(err_file);
        EXPECT_EQ(mask_times(read_text(out_file)), interrupted_pretty());
        const std::string limit_reached = "the run's time limit (GOLDEN_RUN_TIMEOUT=3 seconds) was reached";
        std::string cause = "the run&apos;s time limit (GOLDEN_RUN_TIMEOUT=3 seconds) was reached"; // as XML writes it
        if (end == End::sigint) cause = "the run was interrupted by SIGINT from process " + std::to_string(::getpid()) + " (" + own_name + ")";
        if (end == End::timeout) cause = "the run was interrupted by SIGTERM from process " + std::to_string(suite.pid()) + " (timeout)";
        EXPECT_EQ(mask_file(read_text(junit)), interrupted_file(cause));
        if (end == End::run_time_limit) {
            EXPECT_EQ(read_text(err_file), "error: " + limit_reached + " with 1 of 3 tests finished; running then: " +
                                               std::string(hanging_case) + "\n");
        }
        EXPECT_EQ(std::system(("xmllint --noout --schema '" + std::string(JUNIT_SCHEMA) + "' '" + junit.string() +
                               "' 2>/dev/null").c_str()),
                  0)
            << read_text(junit);
        expect_nothing_left("JUnit file");
    }
}

// A failure report too large to keep in memory waits in a nameless file
// under TMPDIR while the run goes on; an interrupt then leaves nothing of it.
TEST_F(EarlyEnd, AnInterruptLeavesNoSpilledReport) {
    // 400 KB of standard output where "[]" is expected: a byte list of 1.6 MB.
    platform::write_file(script, "[list]\nout " + std::string(400000, 'a') +
                                     "\nerr No live agents.\\n\nexit 0\n" + hanging("foobar"));
    const int out_fd = open_out(), err_fd = open_err();
    Suite suite({"--exact", "golden_list_empty", "golden_unknown_cmd", "--test-threads=1"}, environment(), out_fd,
                err_fd);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_GT(suite.pid(), 0);
    await_tools(suite, 1);

    // The first case's report is open in the suite, its name already gone.
    const std::string spill_prefix = (tmp / ".spill").string();
    bool spilled = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(suite.pid()) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind(spill_prefix, 0) == 0 && target.ends_with(" (deleted)")) spilled = true;
    }
    // An ordinary user cannot list the descriptors of a suite that is not
    // dumpable: only root sees the spill file here.
    const bool unlisted = error == std::errc::permission_denied && ::geteuid() != 0;
    if (!unlisted) {
        EXPECT_TRUE(spilled) << "no open spill file under " << tmp;
    }

    ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
    const std::optional<int> status = suite.wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
        << describe_status(status) << "\nstderr: " << read_text(err_file);
    EXPECT_EQ(read_text(out_file), "\nrunning 2 tests\ntest golden_list_empty ... FAILED\ntest golden_unknown_cmd ... "
                                   "\n\ntest run interrupted: 1 of 2 tests finished\n\n");
    expect_nothing_left("spilled report");
    if (unlisted) GTEST_SKIP() << "the suite's descriptors cannot be listed by an ordinary user: the spill file was not looked for";
}

// ---- Early ends the run decides itself ---------------------------------------

// One case's tool hangs with its grandchild; the other fails once the test
// lets it (after the hanging tool is known to run), and then the run ends
// while the hanging case still runs.
class EndedByTheRun : public EarlyEnd {
protected:
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> all{"--exact", std::string(selftest::case_names.front()), "golden_unknown_cmd",
                                     "--test-threads=2"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    void write_script() {
        // golden_unknown_cmd runs "foobar" and expects 2: exit 0 fails it.
        platform::write_file(script, "[foobar]\nwait-file " + go.string() + "\nexit 0\n" + hanging("*"));
    }

    // Runs the suite until a tool hangs, then lets golden_unknown_cmd fail;
    // the suite must end by itself with 101.
    void run_until_the_failure(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
        const int out_fd = open_out(), err_fd = open_err();
        Suite suite(arguments, env, out_fd, err_fd);
        ::close(out_fd);
        ::close(err_fd);
        ASSERT_GT(suite.pid(), 0);
        await_tools(suite, 1);
        platform::write_file(go, "");

        const std::optional<int> status = suite.wait();
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 101)
            << describe_status(status) << "\nstderr: " << read_text(err_file);
    }
};

TEST_F(EndedByTheRun, FailFastLeavesNothingBehind) {
    write_script();
    ASSERT_NO_FATAL_FAILURE(run_until_the_failure(args({"-Z", "unstable-options", "--fail-fast"}), environment()));
    const std::string report = mask_times(read_text(out_file));
    EXPECT_NE(report.find("\ntest golden_unknown_cmd ... FAILED\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; " +
                          std::to_string(case_count - 2) + " filtered out; finished in <T>\n\n"),
              std::string::npos)
        << report;
    expect_nothing_left("--fail-fast");
}

// The JUnit documents of a run that --fail-fast ends list every selected
// case: the case still running and the one never started as skipped, each
// with its reason, so `tests` matches the testcase elements.
TEST_F(EndedByTheRun, FailFastDocumentsListEverySelectedCase) {
    write_script();
    const std::string last(selftest::case_names.back());
    const fs::path junit = work.path() / "junit.xml";
    std::vector<std::string> env = environment();
    env.push_back("GOLDEN_JUNIT_PATH=" + junit.string());
    ASSERT_NO_FATAL_FAILURE(
        run_until_the_failure(args({last, "-Z", "unstable-options", "--fail-fast", "--format", "junit"}), env));
    const std::string start = "<testcase classname=\"integration\" name=\"";
    const auto expected = [&](const std::string& failure) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" "
               "package=\"test\" id=\"0\" errors=\"0\" failures=\"1\" tests=\"3\" skipped=\"2\" >" +
               start + "golden_unknown_cmd\" time=\"T\">" + failure + "<system-out>OUT</system-out></testcase>" +
               start + std::string(selftest::case_names.front()) + "\" time=\"T\"><skipped message=\"not "
               "finished: --fail-fast ended the run after a failure while this test was running\"/></testcase>" +
               start + last + "\" time=\"T\"><skipped message=\"not run: --fail-fast ended the run after a "
               "failure\"/></testcase><system-out/><system-err/></testsuite></testsuites>\n";
    };
    static const std::regex captured("<system-out>.*?</system-out>");
    static const std::regex failure_text("<failure message=\"[^\"]+\" type=\"assert\">.*?</failure>");
    const std::string report = read_text(out_file);
    EXPECT_EQ(std::regex_replace(mask_time_attributes(report), captured, "<system-out>OUT</system-out>"),
              expected("<failure type=\"assert\"/>"));
    EXPECT_NE(report.find(" time=\"0\"><skipped message=\"not run:"), std::string::npos) << report;
    // The file: with its head, and each case cut off saying why.
    const std::string file = read_text(junit);
    const std::string cause = "--fail-fast ended the run after Xs, when golden_unknown_cmd failed";
    EXPECT_EQ(std::regex_replace(std::regex_replace(mask_file(file), captured, "<system-out>OUT</system-out>"),
                                 failure_text, "FAILURE"),
              file_head(0, 1, 3, 2) + start + "golden_unknown_cmd\" time=\"T\">FAILURE<system-out>OUT</system-out>"
              "</testcase>" + start + std::string(selftest::case_names.front()) + "\" time=\"T\"><skipped message="
              "\"not finished: --fail-fast ended the run after a failure while this test was running\">not finished: " +
              cause + ", while this test was running (for Xs); it has no result</skipped></testcase>" + start + last +
              "\" time=\"T\"><skipped message=\"not run: --fail-fast ended the run after a failure\">not run: " +
              cause + ", before this test started</skipped></testcase><system-out/><system-err/></testsuite>"
              "</testsuites>\n");
    for (const fs::path& doc : {out_file, junit})
        EXPECT_EQ(std::system(("xmllint --noout --schema '" + std::string(JUNIT_SCHEMA) + "' '" + doc.string() +
                               "' 2>/dev/null").c_str()),
                  0)
            << read_text(doc);
    expect_nothing_left("--fail-fast, JUnit");
}

TEST_F(EndedByTheRun, AClosedOutputPipeLeavesNothingBehind) {
    write_script();
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int err_fd = open_err();
    Suite suite(args({}), environment(), pipe_fds[1], err_fd);
    ::close(pipe_fds[1]);
    ::close(err_fd);
    ASSERT_GT(suite.pid(), 0);
    await_tools(suite, 1);
    // The start line is in the pipe; the next line meets a closed pipe.
    ::close(pipe_fds[0]);
    platform::write_file(go, "");

    const std::optional<int> status = suite.wait();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 101)
        << describe_status(status) << "\nstderr: " << read_text(err_file);
    EXPECT_EQ(read_text(err_file), "error: io error when listing tests: Broken pipe (os error 32)\n");
    expect_nothing_left("closed pipe");
}

// ---- Daemons, repeated signals and a killed suite ---------------------------

// Each tool starts a daemon that holds none of its streams, left its session
// and rewrites its home; whichever way the run ends, the daemons end with it
// and no home is left (a surviving daemon would recreate its home).
struct DaemonRow {
    const char* title;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool hang;  // the tools hang after starting their daemons
    int signal; // sent once the daemons run; 0: none
    int exit;   // the suite's exit status when no signal ends it
};

class Daemons : public EarlyEnd, public testing::WithParamInterface<DaemonRow> {};

TEST_P(Daemons, EndWithTheRunWhicheverWayItEnds) {
    const DaemonRow row = GetParam();
    const fs::path daemons = work.path() / "daemons";
    fs::create_directories(daemons);
    platform::write_file(script, "[*]\ndaemon " + daemons.string() + "\n" + (row.hang ? "sleep 100000\n" : "exit 0\n"));
    std::vector<std::string> env = environment();
    env.insert(env.end(), row.env.begin(), row.env.end());
    const int out_fd = open_out(), err_fd = open_err();
    Suite suite(row.args, env, out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    ASSERT_GT(suite.pid(), 0);
    if (row.signal != 0) {
        ASSERT_TRUE(wait_for([&] { return daemons_in(daemons) >= 2 || suite.ended(); })) << row.title;
        ASSERT_FALSE(suite.ended()) << row.title << ": " << read_text(err_file);
        ASSERT_EQ(::kill(suite.pid(), row.signal), 0);
    }
    const std::optional<int> status = suite.wait();
    if (row.signal != 0) {
        EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == row.signal)
            << row.title << ": " << describe_status(status);
    } else {
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == row.exit)
            << row.title << ": " << describe_status(status) << "\nstderr: " << read_text(err_file);
    }
    EXPECT_GE(daemons_in(daemons), 1u) << row.title;
    expect_nothing_left(row.title);
}

INSTANTIATE_TEST_SUITE_P(
    WaysToEnd, Daemons,
    testing::Values(DaemonRow{"completed", {"--test-threads=2"}, {}, false, 0, 101},
                    DaemonRow{"tool timeout", {"--exact", "golden_list_empty"}, {"GOLDEN_TOOL_TIMEOUT=0.3"}, true, 0, 101},
                    DaemonRow{"fail fast", {"-Z", "unstable-options", "--fail-fast", "--test-threads=2"}, {}, false, 0, 101},
                    DaemonRow{"SIGTERM", {"--test-threads=2"}, {}, true, SIGTERM, 0},
                    DaemonRow{"SIGHUP", {"--test-threads=2"}, {}, true, SIGHUP, 0}),
    [](const testing::TestParamInfo<DaemonRow>& info) {
        std::string name = info.param.title;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// With GOLDEN_EXPLAIN a failed case says how many processes its tool left
// running that the suite ended, and names them.
TEST_F(EarlyEnd, TheExplanationCountsTheLeftoversEnded) {
    const fs::path daemons = work.path() / "daemons";
    fs::create_directories(daemons);
    platform::write_file(script, "[list]\ndaemon " + daemons.string() + "\nexit 0\n");
    std::vector<std::string> env = environment();
    env.push_back("GOLDEN_EXPLAIN=1");
    const int out_fd = open_out(), err_fd = open_err();
    Suite suite({"--exact", "golden_list_empty"}, env, out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    const std::optional<int> status = suite.wait();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << describe_status(status);
    const std::string report = read_text(out_file);
    EXPECT_TRUE(std::regex_search(
        report, std::regex("\n  leftovers: 1 process\\(es\\) it started were still running and were ended: "
                           "fake_quorl \\(pid [0-9]+\\)\n")))
        << report;
    expect_nothing_left("explained");
}

// The same signal twice at once, as `timeout` sends it (to the suite and to
// its group) and as a script that kills twice does: the clean-up hurries but
// still ends every tool tree and removes every home, and the report is whole.
TEST_F(EarlyEnd, ARepeatedSignalLeavesNothing) {
    const fs::path daemons = work.path() / "daemons";
    fs::create_directories(daemons);
    platform::write_file(script, "[*]\ndaemon " + daemons.string() + "\n" + "grandchild " + (pids / "g").string() +
                                     "\nsleep 100000\n");
    for (int round = 0; round < 6; ++round) {
        const bool with_timeout = round % 3 == 0;
        const std::string title = (with_timeout ? "timeout, round " : "kill twice, round ") + std::to_string(round);
        for (const auto& entry : fs::directory_iterator(daemons)) fs::remove(entry.path());
        const int out_fd = open_out(), err_fd = open_err();
        const std::vector<std::string> wrapper =
            with_timeout ? std::vector<std::string>{"timeout", "1"} : std::vector<std::string>{};
        Suite suite({"--exact", "golden_list_empty", "golden_unknown_cmd", "--test-threads=2"}, environment(), out_fd,
                    err_fd, 0, wrapper);
        ::close(out_fd);
        ::close(err_fd);
        ASSERT_GT(suite.pid(), 0);
        ASSERT_TRUE(wait_for([&] { return daemons_in(daemons) >= 2 || suite.ended(); })) << title;
        if (!with_timeout) {
            ASSERT_FALSE(suite.ended()) << title << ": " << read_text(err_file);
            ASSERT_EQ(::kill(suite.pid(), SIGTERM), 0);
            ASSERT_EQ(::kill(suite.pid(), SIGTERM), 0);
        }
        const std::optional<int> status = suite.wait();
        if (with_timeout) {
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 124)
                << title << ": " << describe_status(status) << "\nstderr: " << read_text(err_file);
        } else {
            EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
                << title << ": " << describe_status(status);
        }
        EXPECT_EQ(read_text(out_file), "\nrunning 2 tests\n\ntest run interrupted: 0 of 2 tests finished\n\n") << title;
        expect_nothing_left(title);
    }
}

// An interrupt while nothing reads the console: the suite still ends within
// a few seconds, after the JUnit file and the log are written and the homes
// removed.
TEST_F(EarlyEnd, AConsoleNobodyReadsDoesNotHoldTheCleanUp) {
    platform::write_file(script, "[clear-psyche]\nexit 0\n" + hanging("list"));
    const fs::path junit = work.path() / "junit.xml";
    const fs::path log = work.path() / "log";
    std::vector<std::string> env = environment();
    env.push_back("GOLDEN_JUNIT_PATH=" + junit.string());
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int err_fd = open_err();
    Suite suite({"--exact", passing_case, hanging_case, "--test-threads=1", "--logfile", log.string()}, env,
                pipe_fds[1], err_fd);
    ::close(err_fd);
    ASSERT_GT(suite.pid(), 0);
    await_tools(suite, 1);
    // The pipe is filled through a description of its own, so that the
    // suite's writes still block.
    const int filler = ::open(("/proc/self/fd/" + std::to_string(pipe_fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    ::close(pipe_fds[1]);

    ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
    ASSERT_TRUE(wait_for([&] { return suite.ended(); }, 20s)) << "the clean-up waits for the console";
    const std::optional<int> status = suite.wait();
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << describe_status(status);
    ::close(pipe_fds[0]);
    EXPECT_EQ(read_text(log), "ok " + std::string(passing_case) + "\n");
    const std::string doc = read_text(junit);
    EXPECT_NE(doc.find("</testsuites>"), std::string::npos) << doc;
    expect_nothing_left("console nobody reads");
}

// A person's second Ctrl-C while a deep home is being removed: the reports
// are whole (they come before the removal), the tools are ended, and what
// the hurried removal may leave is removed by the next run.
TEST_F(EarlyEnd, ASecondCtrlCDuringTheRemovalLeavesWholeReports) {
    platform::write_file(script, "[clear-psyche]\nexit 0\n[list]\nnest home deep 1000\ngrandchild " +
                                     (pids / "list").string() + "\nsleep 100000\n[*]\nexit 0\n");
    const fs::path junit = work.path() / "junit.xml";
    const fs::path log = work.path() / "log";
    std::vector<std::string> env = environment();
    env.push_back("GOLDEN_JUNIT_PATH=" + junit.string());
    const int out_fd = open_out(), err_fd = open_err();
    Suite suite({"--exact", passing_case, hanging_case, unstarted_case, "--test-threads=1", "--logfile", log.string()},
                env, out_fd, err_fd);
    ASSERT_GT(suite.pid(), 0);
    await_tools(suite, 1);
    std::vector<int> tools = open_pidfds(tool_pids(suite.pid()));
    ASSERT_GE(tools.size(), 2u);

    ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
    // The suite ends the tools only once it has taken the first SIGINT, so
    // the second can no longer merge with it: it is a second Ctrl-C, and it
    // comes while the reports are written or the homes removed.
    ASSERT_TRUE(await_exits(std::move(tools), 10s)) << "the first SIGINT did not end the tools";
    ::kill(suite.pid(), SIGINT);
    const std::optional<int> status = suite.wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << describe_status(status);
    EXPECT_EQ(mask_times(read_text(out_file)), interrupted_pretty());
    EXPECT_EQ(read_text(log), "ok " + std::string(passing_case) + "\n");
    EXPECT_NE(read_text(junit).find("</testsuites>"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return tool_pids().empty(); }, 10s));

    Suite next({"--exact", passing_case}, env, out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    next.wait();
    expect_nothing_left("after the next run");
}

// A suite killed outright takes its tools with it at once; the next run in
// the same TMPDIR removes the homes it left, and never a live run's.
TEST_F(EarlyEnd, AKilledSuiteIsCleanedByTheNextRunNeverALiveOne) {
    const fs::path daemons = work.path() / "daemons";
    fs::create_directories(daemons);
    platform::write_file(script, "[*]\ndaemon " + daemons.string() + "\n" + hanging("*").substr(4));
    const fs::path live_script = work.path() / "live_script";
    platform::write_file(live_script, "[*]\nsleep 100000\n");
    const fs::path quick_script = work.path() / "quick_script";
    platform::write_file(quick_script, "[*]\nexit 0\n");

    const int out_fd = open_out(), err_fd = open_err();
    Suite killed({"--test-threads=2"}, environment(), out_fd, err_fd);
    ASSERT_GT(killed.pid(), 0);
    ASSERT_TRUE(wait_for([&] { return (daemons_in(daemons) >= 2 && grandchildren() >= 1) || killed.ended(); }));
    ASSERT_FALSE(killed.ended()) << read_text(err_file);
    const std::set<std::string> left_by_killed = tmp_entries();

    Suite live({"--exact", "golden_list_empty"}, environment(live_script), out_fd, err_fd);
    ASSERT_GT(live.pid(), 0);
    ASSERT_TRUE(wait_for([&] { return tool_pids(live_script, live.pid()).size() >= 1; }));
    const std::set<std::string> with_live = tmp_entries();
    ASSERT_GT(with_live.size(), left_by_killed.size());

    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    killed.wait();
    EXPECT_TRUE(wait_for([&] { return tool_pids().empty(); }, 5s))
        << tool_pids().size() << " process(es) of the killed suite's tools alive";
    EXPECT_EQ(tmp_entries(), with_live);

    Suite next({"--exact", "golden_list_empty"}, environment(quick_script), out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    next.wait();
    std::set<std::string> expected_left;
    for (const std::string& name : with_live)
        if (!left_by_killed.count(name)) expected_left.insert(name);
    EXPECT_EQ(tmp_entries(), expected_left) << "the next run removes the killed run's homes only";

    ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
    live.wait();
    EXPECT_TRUE(wait_for([&] { return tool_pids(live_script).empty(); }, 10s));
    expect_nothing_left("after the live run ended");
}

} // namespace
