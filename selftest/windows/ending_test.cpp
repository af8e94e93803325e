// end_running_processes on Windows: the job of every running tool is ended,
// the run returns, and a tool started afterwards is ended before it runs.
// The process stays in that state, so this test has an executable of its own.
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string fake_tool = GOLDEN_FAKE_QUORL;

bool alive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

TEST(EndRunningProcesses, EndsTheRunningJobAndEveryLaterTool) {
    const platform::TempDir dir = platform::TempDir::create();
    const auto pid_file = dir.path() / "group";
    const auto script = dir.path() / "script";
    platform::write_file(script, "[list]\nout partial\ngrandchild " + platform::path_to_utf8(pid_file) +
                                     "\nsleep 1000\n");
    const platform::Command command{
        fake_tool, {"live", "list"}, {{"FAKE_QUORL_SCRIPT", platform::path_to_utf8(script)}}, std::nullopt};
    auto running = std::async(std::launch::async, [&] { return platform::run_process(command); });
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
        started = platform::exists(pid_file);
        if (!started) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started);

    platform::end_running_processes();
    const auto result = running.get();
    EXPECT_EQ(result.stopped, platform::Stopped::ended);
    EXPECT_EQ(result.out, "partial");
    const DWORD grandchild = std::stoul(platform::read_file(pid_file));
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
        gone = !alive(grandchild);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);

    const auto later = platform::run_process(command);
    EXPECT_EQ(later.stopped, platform::Stopped::ended);
    EXPECT_EQ(later.out, "");
}

} // namespace
