/*
 * Runs a small helper program through run_process and compares what the helper saw and printed
 * with what the caller asked for: arguments, environment, working directory, exit status, signals
 * and open descriptors. The fixture calls init_process once before its first test. The later tests
 * run children from several threads at the same time, to show that no child holds another run's
 * pipes. They keep one child alive with a pair of files: the child creates the mark once it runs
 * and ends when the test creates the release.
 */
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <signal.h>
#include <stdlib.h>

namespace fs = std::filesystem;
using platform::Command;
using platform::run_process;

namespace {

Command helper(std::vector<std::string> args) { return Command{CHILD_HELPER, std::move(args), {}, std::nullopt}; }

// Returns a marker text when the command did start, so an unexpected success shows up as a failed
// comparison.
std::string error_of(const Command& command) {
    try {
        run_process(command);
    } catch (const platform::Error& e) {
        return e.description();
    }
    return "<no error>";
}

// Waits for a file another process creates; gives up after a minute so a
// broken build fails instead of hanging.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 12000; ++i) {
        if (platform::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Creates the release file on every way out, so a held child never outlives a test.
struct Release {
    fs::path path;
    ~Release() {
        // The test may have written the file already; then there is nothing left to do.
        if (!platform::exists(path)) platform::write_file(path, "");
    }
};

class ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::init_process(); }
};

TEST_F(ProcessTest, ArgumentsArriveIntact) {
    // No shell stands between the caller and the child, so $HOME and * arrive as written and the
    // empty argument keeps its place.
    auto result = run_process(helper({"args", "", "two words", "../etc/passwd", "\"quoted\"", "$HOME", "*", "ü€"}));
    EXPECT_EQ(result.out, "[]\n[two words]\n[../etc/passwd]\n[\"quoted\"]\n[$HOME]\n[*]\n[ü€]\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.status.signal, 0);
}

TEST_F(ProcessTest, EnvironmentOverridesReplaceAndAdd) {
    ::setenv("GOLDEN_PLATFORM_INHERITED", "from parent", 1);
    ::setenv("GOLDEN_PLATFORM_REPLACED", "old", 1);
    struct Row {
        std::string name;
        std::string expected;
    } rows[] = {
        {"GOLDEN_PLATFORM_INHERITED", "from parent"},
        {"GOLDEN_PLATFORM_REPLACED", "second"},
        {"GOLDEN_PLATFORM_ADDED", "new value"},
        {"GOLDEN_PLATFORM_EMPTY", ""},
        {"GOLDEN_PLATFORM_ABSENT", "<unset>"},
    };
    for (const Row& row : rows) {
        Command command = helper({"rawenv", row.name});
        // One name is given twice on purpose: the later entry wins, so the child sees "second". A
        // variable set to nothing is still set, which the rows tell apart from an absent one.
        command.env_overrides = {{"GOLDEN_PLATFORM_REPLACED", "first"},
                                 {"GOLDEN_PLATFORM_ADDED", "new value"},
                                 {"GOLDEN_PLATFORM_REPLACED", "second"},
                                 {"GOLDEN_PLATFORM_EMPTY", ""}};
        EXPECT_EQ(run_process(command).out, row.expected) << row.name;
    }
    // The parent's own environment is untouched.
    EXPECT_EQ(platform::env_var("GOLDEN_PLATFORM_REPLACED"), "old");
    EXPECT_EQ(platform::env_var("GOLDEN_PLATFORM_ADDED"), std::nullopt);
}

TEST_F(ProcessTest, WorkingDirectoryAppliesToTheChildOnly) {
    auto dir = platform::TempDir::create();
    fs::path before = fs::current_path();
    Command command = helper({"cwd"});
    command.working_dir = dir.path().string();
    // The temporary directory may be reached through a symbolic link, while the child reports the
    // resolved path, so the expected side is resolved too.
    EXPECT_EQ(run_process(command).out, fs::canonical(dir.path()).string());
    EXPECT_EQ(fs::current_path(), before);
    // A second run without a working directory shows that the first one left nothing behind.
    EXPECT_EQ(run_process(helper({"cwd"})).out, before.string());
}

TEST_F(ProcessTest, ExitCodesAndSignals) {
    struct Row {
        std::vector<std::string> args;
        // A child ended by a signal has no exit code, so code is nullopt there and not 0, which
        // would read as success.
        std::optional<std::int32_t> code;
        int signal;
    } rows[] = {
        {{"exit", "0"}, 0, 0},
        {{"exit", "1"}, 1, 0},
        {{"exit", "255"}, 255, 0},
        {{"signal", "9"}, std::nullopt, 9},
        {{"signal", "15"}, std::nullopt, 15},
    };
    for (const Row& row : rows) {
        auto status = run_process(helper(row.args)).status;
        EXPECT_EQ(status.code, row.code) << row.args[1];
        EXPECT_EQ(status.signal, row.signal) << row.args[1];
    }
}

TEST_F(ProcessTest, StandardInputIsAtItsEnd) {
    auto result = run_process(helper({"stdin"}));
    EXPECT_EQ(result.out, "0");
    EXPECT_EQ(result.status.code, 0);
}

TEST_F(ProcessTest, FullErrorPipeBeforeOutputStillFinishes) {
    // A mebibyte is far more than a pipe holds by default. A parent that read standard output to
    // its end first would wait for ever, with the child blocked on its full error pipe.
    auto result = run_process(helper({"flood", "1048576"}));
    EXPECT_EQ(result.err, std::string(1048576, 'e'));
    EXPECT_EQ(result.out, "out");
    EXPECT_EQ(result.status.code, 0);
}

TEST_F(ProcessTest, ProgramsThatCannotStartThrowTheOsText) {
    auto dir = platform::TempDir::create();
    fs::path plain = dir.path() / "plain.txt";
    platform::write_file(plain, "#!/bin/sh\necho no\n");
    // The content is a valid script, so the missing execute permission is all that stops it;
    // without any execute bit even root is refused.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    struct Row {
        std::string program;
        std::optional<std::string> working_dir;
        std::string expected;
    } rows[] = {
        {(dir.path() / "missing").string(), std::nullopt, "No such file or directory (os error 2)"},
        {"golden-platform-no-such-program", std::nullopt, "No such file or directory (os error 2)"},
        {"", std::nullopt, "No such file or directory (os error 2)"},
        {plain.string(), std::nullopt, "Permission denied (os error 13)"},
        {dir.path().string(), std::nullopt, "Permission denied (os error 13)"},
        {CHILD_HELPER, (dir.path() / "missing").string(), "No such file or directory (os error 2)"},
    };
    for (const Row& row : rows) {
        // In the last row the program exists and only the working directory is missing, yet the
        // text is the same as for a missing program.
        Command command{row.program, {"exit", "0"}, {}, row.working_dir};
        EXPECT_EQ(error_of(command), row.expected) << row.program;
    }
}

TEST_F(ProcessTest, BareNameIsLookedUpOnTheChildsPath) {
    Command command{"child_helper", {"args", "found"}, {}, std::nullopt};
    // The helper's directory is not on the inherited PATH, so the bare name is not found; this
    // makes the success below the work of the override.
    EXPECT_EQ(error_of(command), "No such file or directory (os error 2)");
    // The search has to pass over a directory that does not exist before it reaches the helper's.
    command.env_overrides = {{"PATH", "/nonexistent:" + fs::path(CHILD_HELPER).parent_path().string()}};
    EXPECT_EQ(run_process(command).out, "[found]\n");
}

TEST_F(ProcessTest, RelativePathIsResolvedAgainstOurWorkingDirectory) {
    auto dir = platform::TempDir::create();
    std::string relative = fs::relative(CHILD_HELPER, fs::current_path()).string();
    // A name without a slash would be looked up on PATH: "child_helper" becomes "./child_helper"
    // to stay a path.
    if (relative.find('/') == std::string::npos) relative = "./" + relative;
    // The child's directory differs from ours, so a path resolved after the change of directory
    // would point to the wrong place.
    Command command{relative, {"cwd"}, {}, dir.path().string()};
    auto result = run_process(command);
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.out, fs::canonical(dir.path()).string());
}

// The mask of a "SigIgn:" or "SigBlk:" line of /proc/<pid>/status.
std::uint64_t status_mask(const std::string& status, const std::string& key) {
    auto at = status.find(key + ":\t");
    // All bits set stands for a missing line, so a check for an empty mask fails instead of
    // passing on no data.
    if (at == std::string::npos) return ~std::uint64_t{0};
    // Skips the key, the colon and the tab, then reads 16 hexadecimal digits, which is 64 signals.
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
    // The parent ignores SIGPIPE (init_process) and SIGUSR2, and blocks SIGUSR1 on this thread.
    struct sigaction ignore {}, old_usr2 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_usr2);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // Ignored signals and the blocked mask both pass through exec unless they are reset, so
    // without a reset the child would show SIGUSR2 and SIGUSR1.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    auto result = run_process(helper({"sigstate"}));
    // Both settings are put back before the first expectation, so the tests that follow start from
    // the old state.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);

    // glibc keeps the signals it reserves for itself (between 31 and SIGRTMIN)
    // ignored in a spawned child; no signal a program can use is.
    std::uint64_t reserved = 0;
    // Signal n is bit n - 1 of the mask: signal 32 is bit 31.
    for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= std::uint64_t{1} << (sig - 1);
    EXPECT_EQ(status_mask(result.out, "SigIgn") & ~reserved, 0u) << result.out;
    EXPECT_EQ(status_mask(result.out, "SigBlk"), 0u) << result.out;
}

TEST_F(ProcessTest, NoDescriptorLeaksIntoAnotherThreadsChild) {
    auto dir = platform::TempDir::create();
    fs::path mark = dir.path() / "mark", release = dir.path() / "release";
    auto holder = std::async(std::launch::async, [&] {
        return run_process(helper({"hold", mark.string(), release.string()}));
    });
    // Declared after the future, so it is destroyed first. The future's destructor waits for the
    // holder, which ends only once the release file exists; in the other order an early return
    // would hang.
    Release guard{release};
    ASSERT_TRUE(wait_for_file(mark));
    // The holder's pipes are open in this process now; a child started
    // meanwhile sees only its own standard streams.
    auto listing = run_process(helper({"fds"}));
    platform::write_file(release, "");
    EXPECT_EQ(listing.out, "0 1 2");
    EXPECT_EQ(holder.get().out, "released");
}

// A quick tool's run returns while another thread's long-running tool is
// alive: no pipe end of the quick run may be held by the long one. Quick runs
// go on while the long tool starts, so its start falls among theirs.
TEST_F(ProcessTest, QuickRunDoesNotWaitForAnotherThreadsChild) {
    for (int round = 0; round < 3; ++round) {
        auto dir = platform::TempDir::create();
        fs::path mark = dir.path() / "mark", release = dir.path() / "release";
        std::atomic<bool> holder_started{false};
        auto quick = std::async(std::launch::async, [&] {
            // Only runs that finish once the holder is known to be up are counted. The ones before
            // it matter too, as they overlap the holder's start.
            int after_start = 0;
            while (after_start < 20) {
                auto result = run_process(helper({"exit", "3"}));
                if (result.status.code != 3) return false;
                if (holder_started) ++after_start;
            }
            return true;
        });
        auto holder = std::async(std::launch::async, [&] {
            return run_process(helper({"hold", mark.string(), release.string()}));
        });
        Release guard{release};
        bool marked = wait_for_file(mark);
        // Set even when the mark never came: the quick loop ends only after 20 counted runs, and
        // the assertion below would otherwise leave the test waiting for it.
        holder_started = true;
        ASSERT_TRUE(marked);
        // The quick runs must all finish before the holder is released. They
        // take seconds even on a loaded machine or under a sanitizer; the
        // bound only ends a run that would otherwise wait for ever.
        bool finished = quick.wait_for(std::chrono::seconds(240)) == std::future_status::ready;
        // Released before the assertion, so a quick run that is stuck on the holder can still
        // finish and its thread can be joined.
        platform::write_file(release, "");
        ASSERT_TRUE(finished);
        EXPECT_TRUE(quick.get());
        EXPECT_EQ(holder.get().out, "released");
    }
}

TEST_F(ProcessTest, ConcurrentChildrenSeeNoForeignDescriptors) {
    // Returns the first listing that differs, so a failure prints the foreign descriptors
    // themselves.
    auto spawn_many = [] {
        for (int i = 0; i < 40; ++i) {
            auto listing = run_process(helper({"fds"}));
            if (listing.out != "0 1 2") return listing.out;
        }
        return std::string("0 1 2");
    };
    // Two threads with 40 runs each let many starts fall between another run's opening and closing
    // of its pipes.
    auto a = std::async(std::launch::async, spawn_many);
    auto b = std::async(std::launch::async, spawn_many);
    EXPECT_EQ(a.get(), "0 1 2");
    EXPECT_EQ(b.get(), "0 1 2");
}

} // namespace
