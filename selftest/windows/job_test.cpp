// Each tool run in a job object of its own: a limit ends the tool and every
// process it started, and when the suite itself dies, the job's last handle
// closes and the tools die with it. The fake tool starts the grandchildren.
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string fake_tool = GOLDEN_FAKE_QUORL;
const std::string golden_live = GOLDEN_LIVE_EXE;

bool alive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// A killed process takes a moment to go; a minute at most.
bool all_gone(const std::vector<DWORD>& pids) {
    for (int i = 0; i < 6000; ++i) {
        if (std::none_of(pids.begin(), pids.end(), alive)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void kill_all(const std::vector<DWORD>& pids) {
    for (DWORD pid : pids) {
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
}

bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (platform::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class Job : public testing::Test {
protected:
    platform::TempDir dir = platform::TempDir::create();

    fs::path path(const char* name) const { return dir.path() / name; }
    std::string text(const char* name) const { return platform::path_to_utf8(path(name)); }

    std::vector<DWORD> pids(std::initializer_list<const char*> names) const {
        std::vector<DWORD> found;
        for (const char* name : names)
            if (platform::exists(path(name))) found.push_back(std::stoul(platform::read_file(path(name))));
        return found;
    }

    // The fake tool running a script for `live list`.
    platform::Command tool(const std::string& script) const {
        platform::write_file(path("script"), script);
        return {fake_tool, {"live", "list"}, {{"FAKE_QUORL_SCRIPT", text("script")}}, std::nullopt};
    }

    std::string hanging_script() const {
        return "[list]\nout partial\ngrandchild " + text("group") + "\ndetached " + text("detached") +
               "\nsleep 1000\n";
    }
};

TEST_F(Job, TimeoutEndsTheToolAndItsGrandchildren) {
    platform::RunLimits limits;
    limits.timeout = 5s;
    const auto result = platform::run_process(tool(hanging_script()), limits);
    const std::vector<DWORD> left = pids({"group", "detached"});
    EXPECT_EQ(result.stopped, platform::Stopped::timeout);
    EXPECT_EQ(result.out, "partial");
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(all_gone(left));
    kill_all(left);
}

TEST_F(Job, OutputLimitEndsAFloodingTool) {
    platform::RunLimits limits;
    limits.output_limit = 1 << 20;
    const auto result = platform::run_process(tool("[list]\nflood-out\n"), limits);
    EXPECT_EQ(result.stopped, platform::Stopped::output_limit);
    EXPECT_EQ(result.over_limit, platform::OutputStream::out);
    EXPECT_EQ(result.out.size(), 1u << 20);
    EXPECT_EQ(result.out.substr(0, 30), "flood 00000000\nflood 00000001\n");
}

// A daemon that inherits none of the tool's handles, is detached and tries
// to break away from the job (refused: the job does not allow it) still
// ends when its tool's run ends.
TEST_F(Job, ADetachedDaemonEndsWithItsRun) {
    platform::create_directories(path("daemons"));
    const auto result = platform::run_process(tool("[list]\ndaemon " + text("daemons") + "\nexit 0\n"));
    EXPECT_EQ(result.status.code, 0) << result.err;
    std::vector<DWORD> left;
    for (const auto& entry : fs::directory_iterator(path("daemons")))
        if (entry.path().extension() != ".part") left.push_back(std::stoul(platform::read_file(entry.path())));
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(result.leftovers, 1u);
    EXPECT_TRUE(all_gone(left));
    kill_all(left);
}

// A tool that exits leaving a process that holds its output (inherited, or
// detached with the handles) ends its run: what it left gets a moment, then
// ends with the job. Its limit is far off, so a run that waited for the
// leftover would end by it instead.
TEST_F(Job, AChildHoldingTheOutputEndsWithItsTool) {
    for (const char* verb : {"grandchild", "detached"}) {
        SCOPED_TRACE(verb);
        platform::RunLimits limits;
        limits.timeout = 60s;
        const auto result = platform::run_process(
            tool("[list]\nout before\n" + std::string(verb) + " " + text(verb) + "\nwait-file " + text(verb) +
                 "\nexit 3\n"),
            limits);
        const std::vector<DWORD> left = pids({verb});
        EXPECT_EQ(result.stopped, platform::Stopped::no);
        EXPECT_EQ(result.status.code, 3);
        EXPECT_EQ(result.out, "before");
        EXPECT_EQ(result.leftovers, 1u);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(all_gone(left));
        kill_all(left);
    }
}

// The suite is killed outright while its tool hangs: nothing of the tool is
// left, and the next run in the same temporary folder removes the home the
// killed one left.
TEST_F(Job, ToolsDieWithTheSuite) {
    platform::create_directories(path("tmp"));
    platform::write_file(path("script"), hanging_script());
    std::wstring line = L"\"" + fs::path(golden_live).make_preferred().wstring() +
                        L"\" --exact golden_list_empty --test-threads=1";
    SetEnvironmentVariableW(L"QUORL_BINARY", fs::path(fake_tool).make_preferred().wstring().c_str());
    SetEnvironmentVariableW(L"FAKE_QUORL_SCRIPT", path("script").wstring().c_str());
    SetEnvironmentVariableW(L"TMP", path("tmp").wstring().c_str());
    SetEnvironmentVariableW(L"TEMP", path("tmp").wstring().c_str());
    // The suite's report goes nowhere.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(null, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    PROCESS_INFORMATION info{};
    const bool created =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    ASSERT_TRUE(created);
    CloseHandle(info.hThread);
    const bool started = wait_for_file(path("group")) && wait_for_file(path("detached"));
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    const std::vector<DWORD> left = pids({"group", "detached"});
    EXPECT_TRUE(started);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(all_gone(left));
    kill_all(left);

    EXPECT_FALSE(fs::is_empty(path("tmp")));
    platform::write_file(path("script"), "[list]\nexit 0\n");
    PROCESS_INFORMATION next{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &next));
    CloseHandle(null);
    CloseHandle(next.hThread);
    WaitForSingleObject(next.hProcess, INFINITE);
    CloseHandle(next.hProcess);
    std::vector<std::string> remaining;
    for (const auto& entry : fs::directory_iterator(path("tmp"))) remaining.push_back(entry.path().filename().string());
    EXPECT_TRUE(remaining.empty()) << remaining.front();
}

} // namespace
