// Tools that turn on the process that supervises them (Linux). Each row is a
// tool, a shell script, that stops, kills or signals its parent, the suite
// or its own group, lists its descriptors, or forks without end; the built
// suite runs it as one case. Every row checks the same three things: the
// verdict (the case fails naming the cause, and the tool's own status where
// it is known), that the suite ends (a run that is still going after a
// minute is ended and fails the row), and that nothing is left: no process
// the tool started, no home once the next run has swept.
#include "selftest/common/case_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/common/script_tool.h"
#include "platform/tempdir.h"
#include "selftest/platform/tree_check.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string golden_live = GOLDEN_LIVE;

// Every process of the given user that is still running.
std::vector<long> processes_of(uid_t uid) {
    std::vector<long> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st;
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid && selftest::alive(std::stoi(name)))
            pids.push_back(std::stol(name));
    }
    return pids;
}

// The children of this test process: with it a subreaper, whatever the
// suite left running when it exited comes to it, and is listed here until
// it is reaped, even once it has ended.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> pids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

struct Row {
    const char* title;
    std::string script;                // the tool; PIDS is the folder for pid files
    std::vector<std::pair<std::string, std::string>> env;
    std::string verdict;               // in the report; empty: the suite itself is killed
    std::string out_line = {};         // a further line the report must hold
};

class HostileParent : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();

    struct Outcome {
        platform::ProcessOutput output;
        std::vector<std::string> left_in_tmp;
        std::vector<pid_t> left_running; // processes of the run still there once the suite had exited
    };

    // Runs the suite as a plain child, not under the test's own keeper, so
    // that what outlives it comes to this process (a subreaper) and is seen;
    // it is then ended. A test that runs several at once looks after all.
    Outcome run(const std::string& tool, const fs::path& tmp, std::vector<std::pair<std::string, std::string>> env,
                bool look_after = true) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        static std::atomic<int> runs{0};
        const std::string id = std::to_string(++runs);
        env.insert(env.begin(), {{"TMPDIR", tmp.string()}, {"QUORL_BINARY", tool}, {"GOLDEN_BACKTRACE", "0"}});
        std::vector<std::string> strings;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const bool overridden = std::any_of(env.begin(), env.end(), [&](const auto& e) {
                return text.compare(0, e.first.size() + 1, e.first + "=") == 0;
            });
            if (!overridden) strings.push_back(text);
        }
        for (const auto& [name, value] : env) strings.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& text : strings) envp.push_back(text.data());
        envp.push_back(nullptr);
        const fs::path out = work.path() / ("out" + id), err = work.path() / ("err" + id);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = golden_live;
        std::vector<std::string> args = {program, "--exact", "golden_list_empty", "--test-threads=1"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start the suite: " << std::strerror(rc);
            return outcome;
        }
        // A suite that hangs fails the row instead of the whole test.
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                outcome.output.stopped = platform::Stopped::timeout;
                ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(5ms);
        }
        if (look_after) outcome.left_running = end_children();
        if (WIFEXITED(status)) outcome.output.status.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) outcome.output.status.signal = WTERMSIG(status);
        outcome.output.out = platform::read_file(out);
        outcome.output.err = platform::read_file(err);
        for (const auto& entry : fs::directory_iterator(tmp)) outcome.left_in_tmp.push_back(entry.path().filename());
        return outcome;
    }

    // Ends and reaps what came to this process, and lists it.
    static std::vector<pid_t> end_children() {
        const std::vector<pid_t> left = children_of_this_process();
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, __WALL);
        }
        return left;
    }

    std::string write_tool(const std::string& name, const std::string& body) {
        return selftest::write_script_tool(work.path(), name, body);
    }

    std::vector<pid_t> pids_in(const fs::path& dir) {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::vector<pid_t> read = selftest::read_pids(entry.path().string());
            pids.insert(pids.end(), read.begin(), read.end());
        }
        return pids;
    }
};

// A daemon in a session of its own that writes its pid into PIDS and sleeps;
// the tool goes on once the pid is there. `streams` is where its output goes.
std::string daemon(const std::string& name, const std::string& streams) {
    return "setsid sh -c 'echo $$ > \"$PIDS/" + name + ".tmp\"; mv \"$PIDS/" + name + ".tmp\" \"$PIDS/" + name +
           "\"; exec sleep 300' </dev/null " + streams + " &\nwhile [ ! -s \"$PIDS/" + name +
           "\" ]; do sleep 0.01; done\n";
}

const std::string parent_of_parent = "read -r _ _ _ suite _ < /proc/$PPID/stat\n";

TEST_F(HostileParent, EachRowFailsItsCaseEndsAndLeavesNothing) {
    const std::vector<Row> rows = {
        {"stops its parent and exits", "kill -STOP $PPID\necho stopped it\nexit 0\n", {},
         "failed to run live.sh list: the tool stopped the process that supervises it; the tool exited with 0"},
        {"stops its parent and hangs, with a time limit", daemon("d", ">/dev/null 2>&1") + "kill -STOP $PPID\nexec sleep 30\n",
         {{"GOLDEN_TOOL_TIMEOUT", "2"}},
         "failed to run live.sh list: the tool stopped the process that supervises it; the tool was killed by "
         "signal 9"},
        {"kills its parent and exits 3, leaving two daemons",
         daemon("quiet", ">/dev/null 2>&1") + daemon("holder", "") + "kill -KILL $PPID\nexit 3\n", {},
         "failed to run live.sh list: the tool killed the process that supervises it; the tool exited with 3"},
        {"sends SIGTERM to its own group", daemon("d", ">/dev/null 2>&1") + "kill -TERM 0\nsleep 5\n", {},
         "exit code mismatch for list_empty", "  left: -1"},
        // Its standard streams, and the folder ls reads: nothing of the suite's.
        {"lists its own descriptors", "exec ls -1 /proc/self/fd\n", {}, "  left: [48, 10, 49, 10, 50, 10, 51, 10]"},
        {"kills the suite", daemon("holder", "") + parent_of_parent + "kill -KILL $suite\nsleep 5\n", {}, ""},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const fs::path pids = work.path() / ("pids" + std::to_string(++n));
        const fs::path tmp = work.path() / ("tmp" + std::to_string(n));
        fs::create_directories(pids);
        fs::create_directories(tmp);
        const std::string tool = write_tool("tool" + std::to_string(n), "export PIDS='" + pids.string() + "'\n" + row.script);
        // A killed suite's keepers end their trees by themselves once it is
        // gone: they are left to it, and reaped after.
        const Outcome outcome = run(tool, tmp, row.env, !row.verdict.empty());
        EXPECT_EQ(outcome.output.stopped, platform::Stopped::no) << "the suite did not end within a minute";
        if (row.verdict.empty()) {
            EXPECT_EQ(outcome.output.status.signal, SIGKILL);
        } else {
            EXPECT_EQ(outcome.output.status.code, 101) << outcome.output.err;
            EXPECT_NE(outcome.output.out.find("test golden_list_empty ... FAILED"), std::string::npos);
            EXPECT_NE(outcome.output.out.find(row.verdict), std::string::npos) << outcome.output.out;
            if (!row.out_line.empty()) {
                EXPECT_NE(outcome.output.out.find(row.out_line), std::string::npos) << outcome.output.out;
            }
            EXPECT_TRUE(outcome.left_in_tmp.empty());
            // Its keepers too, idle or retired: reaped before it exited.
            EXPECT_TRUE(outcome.left_running.empty()) << outcome.left_running.size() << " processes outlived the suite";
        }
        const std::vector<pid_t> started = pids_in(pids);
        EXPECT_TRUE(selftest::all_gone(started)) << "a process the tool started is still running";
        selftest::kill_all(started);
        end_children();
        if (row.verdict.empty()) {
            // The next run in the same TMPDIR removes the home the killed one left.
            const Outcome next = run(write_tool("quiet" + std::to_string(n), "exit 0\n"), tmp, {});
            EXPECT_EQ(next.output.status.code, 101);
            EXPECT_TRUE(next.left_in_tmp.empty());
        }
    }
}

// A child of the tool seizes the keeper and interrupts it: a trace stop,
// which the kernel reports to the tracer alone. The tool exits 0 a moment
// later while the tracer holds the keeper for two minutes. With or without
// a time limit the case ends soon after, says the tool stopped its
// supervisor and exited with 0 (not that it ran too long), and the tracer
// is ended.
TEST_F(HostileParent, TracerStopEndsTheRunWithATrueSentence) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to trace the keeper, which no debugger of its user may attach to";
    const std::vector<std::vector<std::pair<std::string, std::string>>> limits = {{}, {{"GOLDEN_TOOL_TIMEOUT", "5"}}};
    int n = 0;
    for (const auto& env : limits) {
        SCOPED_TRACE(env.empty() ? "no time limit" : "a time limit of 5 s");
        const fs::path pids = work.path() / ("tracer_pids" + std::to_string(++n));
        const fs::path tmp = work.path() / ("tracer_tmp" + std::to_string(n));
        fs::create_directories(pids);
        fs::create_directories(tmp);
        const std::string file = (pids / "tracer").string();
        const std::string tool = write_tool("traced" + std::to_string(n),
                                            "'" TRACER "' $PPID 120 '" + file + "' &\nwhile [ ! -s '" + file +
                                                "' ]; do sleep 0.01; done\nsleep 0.2\nexit 0\n");
        const Outcome outcome = run(tool, tmp, env);
        EXPECT_EQ(outcome.output.stopped, platform::Stopped::no) << "the suite did not end within a minute";
        EXPECT_EQ(outcome.output.status.code, 101) << outcome.output.err;
        // Whether /proc still shows the keeper held when its deadline passes
        // is a race with the kernel's trace stop: either true sentence, and
        // the tool's own status in both.
        const bool stopped = outcome.output.out.find("failed to run live.sh list: the tool stopped the process that "
                                                     "supervises it; the tool exited with 0") != std::string::npos;
        const bool unanswering =
            outcome.output.out.find("failed to run live.sh list: the process that supervises the tool stopped "
                                    "answering and was ended; the tool exited with 0") != std::string::npos;
        EXPECT_TRUE(stopped || unanswering) << outcome.output.out;
        EXPECT_EQ(outcome.output.out.find("ran longer than"), std::string::npos) << outcome.output.out;
        EXPECT_TRUE(outcome.left_running.empty()) << outcome.left_running.size() << " processes outlived the suite";
        const std::vector<pid_t> tracer = selftest::read_pids(file);
        EXPECT_EQ(tracer.size(), 1u) << platform::read_file(file);
        EXPECT_TRUE(selftest::all_gone(tracer)) << "the tracer is still running";
        selftest::kill_all(tracer);
    }
}

// A keeper stopped, continued and stopped again at once: whichever of those
// the kernel's reports show, the run ends, without a time limit. The race is
// lost a few times in a hundred, so the tool runs some hundreds of times, a
// few at once; each run is held to the outer minute of run().
TEST_F(HostileParent, StopContinueStopEndsEveryRun) {
    const std::string tool =
        write_tool("stop_cont_stop", "kill -STOP $PPID; kill -CONT $PPID; kill -STOP $PPID\nexit 0\n");
    constexpr int lanes = 8;
    constexpr int runs_each = 30;
    std::vector<std::vector<std::string>> faults(lanes);
    std::vector<std::thread> threads;
    for (int lane = 0; lane < lanes; ++lane) {
        threads.emplace_back([&, lane] {
            const fs::path tmp = work.path() / ("tmp" + std::to_string(lane));
            fs::create_directories(tmp);
            for (int i = 0; i < runs_each; ++i) {
                const Outcome outcome = run(tool, tmp, {}, false);
                if (outcome.output.stopped != platform::Stopped::no || outcome.output.status.code != 101 ||
                    outcome.output.out.find("the tool stopped the process that supervises it") == std::string::npos)
                    faults[lane].push_back(outcome.output.out + outcome.output.err);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(end_children().empty()) << "processes outlived the suite";
    for (const auto& lane : faults)
        for (const std::string& fault : lane) ADD_FAILURE() << "a run did not end as it should:\n" << fault;
}

// A fork bomb under a process limit: the time limit ends it, and every
// process it made is gone. The bomb runs as a user id of this test's own
// (the limit counts that user's processes, so nothing else on the machine
// may share it), and every process of it, the tool's own first, retries a
// refused fork instead of giving up: the tree (and the tool itself, so the run
// does not end with it) stays at the limit until the
// suite ends it, however the forks race. Root is needed to change user.
TEST_F(HostileParent, ForkBombUnderAProcessLimitIsEndedWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as an unprivileged user";
    const uid_t bomber = 0x10000000u + static_cast<uid_t>(::getpid());
    if (!processes_of(bomber).empty()) GTEST_SKIP() << "processes of uid " << bomber << " already run here";
    const fs::path tmp = work.path() / "tmp";
    fs::create_directories(tmp);
    fs::permissions(work.path(), fs::perms::all);
    const std::string id = std::to_string(bomber);
    const std::string tool = write_tool(
        "bomb", "exec prlimit --nproc=200 setpriv --reuid=" + id + " --regid=" + id +
                    " --clear-groups perl -e 'while (1) { defined(fork) or select(undef, undef, undef, 0.01) }'\n");
    const Outcome outcome = run(tool, tmp, {{"GOLDEN_TOOL_TIMEOUT", "2"}});
    EXPECT_EQ(outcome.output.stopped, platform::Stopped::no) << "the suite did not end within a minute";
    EXPECT_EQ(outcome.output.status.code, 101) << outcome.output.err;
    EXPECT_NE(outcome.output.out.find("failed to run live.sh list: the tool ran longer than 2 s and was stopped"),
              std::string::npos)
        << outcome.output.out;
    EXPECT_EQ(outcome.output.out.find("could not end"), std::string::npos) << outcome.output.out;
    EXPECT_TRUE(outcome.left_in_tmp.empty());
    // The suite has ended: whatever it ended was reaped before, so nothing of
    // the bomb may run any more, not even for a moment.
    const std::vector<long> left = processes_of(bomber);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the bomb are left";
    for (long pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

} // namespace
