// end_running_processes: the trees of the children running at that moment
// are ended, the runs return what was read, and every child started after
// it is ended at once. The process stays in that state, so this test has an
// executable of its own.
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "selftest/platform/tree_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace {

using platform::Command;
using platform::Stopped;

Command helper(std::vector<std::string> args) { return Command{CHILD_HELPER, std::move(args), {}, std::nullopt}; }

// Gives up after 6000 waits of 10 ms, about a minute, so a helper that never starts fails the test
// instead of hanging it.
bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (platform::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(EndRunningProcesses, EndsEveryRunningTreeAndEveryLaterChild) {
    const platform::TempDir dir = platform::TempDir::create();
    const std::string first = (dir.path() / "first").string();
    const std::string second = (dir.path() / "second").string();
    auto run = [](std::string pids) { return platform::run_process(helper({"tree", pids})); };
    // The async policy gives each run a thread of its own; a deferred run would not start before
    // get, and the wait below would time out.
    auto one = std::async(std::launch::async, run, first);
    auto two = std::async(std::launch::async, run, second);
    // Both files must be there before the ending, or it could come before a tree has started and
    // the test would not show that running trees are ended.
    ASSERT_TRUE(wait_for_file(first));
    ASSERT_TRUE(wait_for_file(second));

    platform::end_running_processes();
    const auto result_one = one.get();
    const auto result_two = two.get();
    std::vector<pid_t> left = selftest::read_pids(first);
    const std::vector<pid_t> left_two = selftest::read_pids(second);
    left.insert(left.end(), left_two.begin(), left_two.end());
    for (const auto* result : {&result_one, &result_two}) {
        EXPECT_EQ(result->stopped, Stopped::ended);
        EXPECT_EQ(result->status.signal, SIGKILL);
        EXPECT_EQ(result->out, "started\n");
    }
    // Two processes from each of the two trees.
    EXPECT_EQ(left.size(), 4u);
    EXPECT_TRUE(selftest::all_gone(left));
    // Cleans up when an expectation above failed, so no process outlives the test.
    selftest::kill_all(left);

    const std::string later = (dir.path() / "later").string();
    const auto result = platform::run_process(helper({"tree", later}));
    EXPECT_EQ(result.stopped, Stopped::ended);
    EXPECT_EQ(result.status.signal, SIGKILL);
    // The later child is ended at once, perhaps before it wrote its pids. A missing file is
    // therefore no failure, and only pids that were written are checked.
    if (platform::exists(later)) {
        const std::vector<pid_t> left_later = selftest::read_pids(later);
        EXPECT_TRUE(selftest::all_gone(left_later));
        selftest::kill_all(left_later);
    }
}

} // namespace
