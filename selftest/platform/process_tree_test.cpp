// The limits of one run: the whole process tree of a child that runs too
// long or writes too much is ended, including a grandchild that ignores
// SIGTERM and one that left for a session of its own, and what it wrote
// before is kept up to the limit.
#include "platform/error.h"
#include "platform/process.h"
#include "platform/error.h"
#include "platform/tempdir.h"
#include "selftest/platform/tree_check.h"
#ifdef __linux__
#include "platform/linux/orphans.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::Command;
using platform::OutputStream;
using platform::RunLimits;
using platform::Stopped;

Command helper(std::vector<std::string> args) { return Command{CHILD_HELPER, std::move(args), {}, std::nullopt}; }

TEST(ProcessTree, TimeoutEndsTheWholeTree) {
    const platform::TempDir dir = platform::TempDir::create();
    const std::string pids = (dir.path() / "pids").string();
    RunLimits limits;
    limits.timeout = 3s;
    const auto result = platform::run_process(helper({"tree", pids}), limits);
    const std::vector<pid_t> left = selftest::read_pids(pids);
    EXPECT_EQ(result.stopped, Stopped::timeout);
    EXPECT_EQ(result.status.signal, SIGKILL);
    EXPECT_EQ(result.out, "started\n");
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(selftest::all_gone(left));
    selftest::kill_all(left);
}

TEST(ProcessTree, OutputLimitKeepsTheFirstBytesOfEachStream) {
    struct Row {
        const char* title;
        std::vector<std::string> args;
        std::uint64_t limit;
        Stopped stopped;
        OutputStream stream;
        std::optional<std::size_t> err_size; // unknown when the other stream ended the run first
    };
    const Row rows[] = {
        {"exactly the limit", {"flood", "1000"}, 1000, Stopped::no, OutputStream::out, 1000},
        {"one byte over", {"flood", "1001"}, 1000, Stopped::output_limit, OutputStream::err, 1000},
        {"far over", {"flood", "67108864"}, 1 << 20, Stopped::output_limit, OutputStream::err, 1 << 20},
        {"standard output over", {"write", "abcdef", "xyz"}, 3, Stopped::output_limit, OutputStream::out, std::nullopt},
    };
    for (const Row& row : rows) {
        RunLimits limits;
        limits.output_limit = row.limit;
        const auto result = platform::run_process(helper(row.args), limits);
        EXPECT_EQ(result.stopped, row.stopped) << row.title;
        if (row.err_size) {
            EXPECT_EQ(result.err.size(), *row.err_size) << row.title;
        }
        if (row.stopped == Stopped::no) {
            EXPECT_EQ(result.status.code, 0) << row.title;
            EXPECT_EQ(result.out, "out") << row.title;
        } else {
            EXPECT_EQ(result.over_limit, row.stream) << row.title;
            EXPECT_LE(result.out.size(), row.limit) << row.title;
        }
    }
    RunLimits limits;
    limits.output_limit = 3;
    EXPECT_EQ(platform::run_process(helper({"write", "abcdef", "xyz"}), limits).out, "abc");
}

TEST(ProcessTree, WithinItsLimitsARunIsAsWithout) {
    RunLimits limits;
    limits.timeout = 600s;
    limits.output_limit = 1 << 20;
    const auto result = platform::run_process(helper({"write", "out", "err"}), limits);
    EXPECT_EQ(result.stopped, Stopped::no);
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.out, "out");
    EXPECT_EQ(result.err, "err");
}

#ifdef __linux__
// Processes that left the tool's group and let go of its streams are still
// its descendants: they end when the run ends, whichever way it ends.
TEST(ProcessTree, EscapedProcessesEndWithTheRun) {
    struct Row {
        const char* title;
        std::vector<std::string> args; // PIDS is appended
        std::optional<std::chrono::nanoseconds> timeout;
        Stopped stopped;
    };
    const Row rows[] = {
        {"the tool exits at once", {"daemons"}, std::nullopt, Stopped::no},
        {"the tool is ended at its limit", {"tree"}, 1s, Stopped::timeout},
    };
    for (const Row& row : rows) {
        const platform::TempDir dir = platform::TempDir::create();
        const std::string pids = (dir.path() / "pids").string();
        std::vector<std::string> args = row.args;
        args.push_back(pids);
        RunLimits limits;
        limits.timeout = row.timeout;
        const auto result = platform::run_process(helper(args), limits);
        const std::vector<pid_t> left = selftest::read_pids(pids);
        EXPECT_EQ(result.stopped, row.stopped) << row.title;
        EXPECT_EQ(left.size(), 2u) << row.title;
        EXPECT_EQ(result.leftovers, 2u) << row.title;
        if (row.stopped == Stopped::no) {
            EXPECT_EQ(result.status.code, 0) << row.title;
        }
        // Gone by the time the run returns, not merely soon after.
        for (pid_t pid : left) EXPECT_FALSE(selftest::alive(pid)) << row.title << " " << pid;
        selftest::kill_all(left);
    }
}

// A run a keeper could not carry (a NUL inside one of its strings, more than
// a run can hold) is refused before anything is sent, naming the string;
// the lane's keeper is kept and serves the next run (the tool's parent, the
// keeper, is the same before and after).
TEST(ProcessTree, ARunTheKeeperCannotCarryIsRefusedNamingWhatAndTheKeeperServesOn) {
    const Command parent{"/bin/sh", {"-c", "echo $PPID"}, {}, std::nullopt};
    const std::string keeper = platform::run_process(parent).out;
    ASSERT_FALSE(keeper.empty());
    struct Row {
        const char* title;
        Command command;
        std::string message;
    };
    const std::string nul("a\0b", 3);
    const std::vector<Row> rows = {
        {"an argument", {"/bin/sh", {"-c", "exit 0", nul}, {}, std::nullopt},
         "argument 3 holds a NUL byte, which no program can be given: \"a\\0b\""},
        {"a variable", {"/bin/sh", {"-c", "exit 0"}, {{"GOLDEN_PROBE", "x" + nul}}, std::nullopt},
         "the environment variable \"GOLDEN_PROBE\" holds a NUL byte, which no program can be given: "
         "\"GOLDEN_PROBE=xa\\0b\""},
        {"a variable's name", {"/bin/sh", {"-c", "exit 0"}, {{"GOLDEN" + nul, "x"}}, std::nullopt},
         "the environment variable \"GOLDENa\" holds a NUL byte, which no program can be given: "
         "\"GOLDENa\\0b=x\""},
        {"the working directory", {"/bin/sh", {"-c", "exit 0"}, {}, "/tmp/" + nul},
         "the working directory holds a NUL byte, which no program can be given: \"/tmp/a\\0b\""},
        {"more than a run carries", {"/bin/sh", {"-c", "exit 0", std::string(65u << 20, 'x')}, {}, std::nullopt},
         "the tool's program, arguments and variables take "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        std::string message;
        try {
            platform::run_process(row.command);
        } catch (const platform::Error& e) {
            message = e.what();
        }
        EXPECT_EQ(message.substr(0, row.message.size()), row.message);
        EXPECT_EQ(platform::run_process(parent).out, keeper) << "the lane's keeper was replaced";
    }
}

// Keepers started side by side, some with leftovers to end, each report
// their own tool's output and status: none takes another's place.
TEST(ProcessTree, KeepersSideBySideReportTheirOwnRuns) {
    auto quick = [](int lane) {
        for (int i = 0; i < 30; ++i) {
            const std::string tag = std::to_string(lane) + "-" + std::to_string(i);
            const int code = (lane * 31 + i) % 200;
            const Command command{"/bin/sh", {"-c", "printf %s \"$0\"; exit $1", tag, std::to_string(code)}, {}, std::nullopt};
            const auto result = platform::run_process(command);
            if (result.out != tag || result.status.code != code || result.leftovers != 0)
                return tag + ": out " + result.out + ", code " + std::to_string(result.status.code.value_or(-1));
        }
        return std::string();
    };
    auto escaping = [] {
        for (int i = 0; i < 5; ++i) {
            const platform::TempDir dir = platform::TempDir::create();
            const std::string pids = (dir.path() / "pids").string();
            const auto result = platform::run_process(helper({"daemons", pids}));
            const std::vector<pid_t> left = selftest::read_pids(pids);
            const bool gone = selftest::all_gone(left);
            selftest::kill_all(left);
            if (result.leftovers != 2 || !gone) return "round " + std::to_string(i) + ": leftovers " + std::to_string(result.leftovers);
        }
        return std::string();
    };
    std::vector<std::future<std::string>> lanes;
    for (int lane = 0; lane < 3; ++lane) lanes.push_back(std::async(std::launch::async, quick, lane));
    lanes.push_back(std::async(std::launch::async, escaping));
    for (auto& lane : lanes) EXPECT_EQ(lane.get(), "");
}

// Every child of this process (the idle keepers, between runs): each thread
// has its own list.
std::vector<pid_t> own_children() {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;) pids.push_back(pid);
    }
    return pids;
}

// Every keeper killed while it waits between two runs: the next run is
// served by a keeper started for it, and its result is its tool's own.
TEST(ProcessTree, KeepersKilledBetweenRunsAreReplaced) {
    const Command tool{"/bin/sh", {"-c", "echo $PPID; echo told >&2; exit 7"}, {}, std::nullopt};
    const auto first = platform::run_process(tool);
    ASSERT_EQ(first.status.code, 7);
    std::vector<pid_t> killed = own_children();
    ASSERT_FALSE(killed.empty());
    // Unreaped children of ours: their numbers are still their own. Their
    // pidfds turn readable once they have exited.
    std::vector<pollfd> ends;
    for (pid_t pid : killed) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
        ASSERT_GE(pidfd, 0);
        ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u), 0);
        ends.push_back({pidfd, POLLIN, 0});
    }
    for (pollfd& end : ends) {
        EXPECT_EQ(::poll(&end, 1, 10000), 1) << "a killed keeper did not end";
        ::close(end.fd);
    }

    const auto second = platform::run_process(tool);
    EXPECT_EQ(second.status.code, 7);
    EXPECT_EQ(second.err, "told\n");
    EXPECT_TRUE(second.status_known);
    EXPECT_EQ(second.supervision, platform::Supervision::intact);
    EXPECT_EQ(second.leftovers, 0u);
    const pid_t served_by = static_cast<pid_t>(std::stol(second.out));
    for (pid_t pid : killed) EXPECT_NE(served_by, pid) << "a killed keeper served the run";
    // The dead ones were reaped when they were passed over, not left as zombies.
    for (pid_t pid : own_children()) EXPECT_EQ(std::find(killed.begin(), killed.end(), pid), killed.end()) << pid;
}

// A tool that cannot be started fails its run and nothing more: the keeper
// that reported it serves the lane's next run.
TEST(ProcessTree, AToolThatCannotStartKeepsItsKeeper) {
    const platform::TempDir dir = platform::TempDir::create();
    const std::filesystem::path garbage = dir.path() / "garbage";
    {
        std::ofstream out(garbage, std::ios::binary);
        out << std::string(64, '\x7f');
    }
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    const Command parent{"/bin/sh", {"-c", "echo $PPID"}, {}, std::nullopt};
    const struct {
        const char* title;
        Command command;
    } rows[] = {
        {"missing working directory", Command{"/bin/sh", {"-c", "exit 0"}, {}, (dir.path() / "missing").string()}},
        {"not a program the system can run", Command{garbage.string(), {}, {}, std::nullopt}},
    };
    for (const auto& row : rows) {
        const auto before = platform::run_process(parent);
        EXPECT_THROW(platform::run_process(row.command), platform::Error) << row.title;
        const auto after = platform::run_process(parent);
        EXPECT_EQ(after.status.code, 0) << row.title;
        EXPECT_EQ(after.out, before.out) << row.title << ": the lane's keeper was retired";
    }
}

// The statuses sweeps keep until a run takes its tool's: room is made by
// forgetting the oldest, whatever the pids; one recorded again is the
// newest, and one taken makes room.
TEST(SweptStatuses, MakeRoomByForgettingTheOldest) {
    constexpr int take = -1;
    const struct {
        const char* title;
        std::size_t capacity;
        std::vector<std::pair<pid_t, int>> steps; // record (pid, status), or take the pid's
        std::vector<std::pair<pid_t, std::optional<int>>> then; // what each take gives, in order
    } rows[] = {
        {"the oldest goes, not the lowest pid", 2, {{30, 1}, {10, 2}, {20, 3}}, {{30, {}}, {10, 2}, {20, 3}}},
        {"recorded again, it is the newest", 2, {{30, 1}, {10, 2}, {30, 4}, {20, 3}}, {{10, {}}, {30, 4}, {20, 3}}},
        {"one taken makes room", 2, {{30, 1}, {10, 2}, {30, take}, {20, 3}}, {{30, {}}, {10, 2}, {20, 3}}},
        {"taken once only", 4, {{7, 9}}, {{7, 9}, {7, {}}}},
        {"no room at all", 0, {{5, 1}}, {{5, {}}}},
    };
    for (const auto& row : rows) {
        platform::lin::SweptStatuses swept(row.capacity);
        for (const auto& [pid, status] : row.steps) {
            if (status == take) (void)swept.take(pid);
            else swept.record(pid, status);
        }
        EXPECT_LE(swept.size(), row.capacity) << row.title;
        for (const auto& [pid, status] : row.then) EXPECT_EQ(swept.take(pid), status) << row.title << ": pid " << pid;
    }
}
#endif

} // namespace
