// Starting processes on Windows, observed through a child that reports what
// it received.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string child = GOLDEN_WIN_CHILD;

// Runs the helper in this process's own working directory, since the last field of the command is
// empty. The first argument picks what the child reports, and the pairs in env are overrides on
// top of the inherited environment.
platform::ProcessOutput run_child(std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
    return platform::run_process({child, std::move(args), std::move(env), std::nullopt});
}

TEST(WindowsProcess, ArgumentsArriveIntact) {
    // Windows hands a child one command line, so each entry has to survive quoting and parsing.
    // Backslashes are literal unless they stand before a quote: "trailing space \" needs quotes
    // for its spaces, so its last backslash must be doubled or it would escape the closing quote.
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "tab\there",
        "",
        "quote\"inside",
        "\"",
        "\"\"",
        "trailing\\",
        "trailing space \\",
        "trailing two\\\\",
        "back\\slash\\",
        "\\\"",
        "a\\\\\"b c",
        "../etc/passwd",
        "..\\etc\\passwd",
        "C:\\Program Files\\x\\",
        "%PATH% & echo hi | more > out ^ <in",
        "line\nbreak",
        "\xc3\xbcnic\xc3\xb8" "de \xe2\x9c\x93 \xf0\x9f\x98\x80",
    };
    const platform::ProcessOutput output = run_child([&] {
        std::vector<std::string> all = {"args"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }());
    // The child prints each argument in brackets, so an empty one shows as "[]" instead of
    // vanishing, and spaces at either end stay visible.
    std::string expected;
    for (const std::string& arg : args) expected += "[" + arg + "]\n";
    EXPECT_EQ(output.out, expected);
    EXPECT_EQ(output.status.code, 0) << "the C runtime parsed the command line differently";
}

TEST(WindowsProcess, NoArgumentsGiveOnlyTheProgram) {
    // An argument made up out of nothing, such as an empty one, would print "[]" here.
    const platform::ProcessOutput output = run_child({"args"});
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.status.code, 0);
}

TEST(WindowsProcess, EnvironmentIsInheritedWithOverrides) {
    // This changes the environment of the whole test process and is not undone; the later
    // expectations here rely on the inherited value.
    ASSERT_EQ(_putenv_s("GOLDEN_WIN_INHERITED", "parent"), 0);
    EXPECT_EQ(run_child({"env", "GOLDEN_WIN_INHERITED"}).out, "GOLDEN_WIN_INHERITED=parent\n");
    // Windows names are the same in any letter case: the override replaces
    // the inherited variable instead of standing beside it.
    EXPECT_EQ(run_child({"env", "GOLDEN_WIN_INHERITED"}, {{"golden_win_inherited", "child"}}).out,
              "golden_win_inherited=child\n");
    // Of two overrides that differ only in letter case, the later one wins, and the child sees its
    // spelling as well as its value.
    EXPECT_EQ(run_child({"env", "GOLDEN_WIN_OVERRIDE"},
                        {{"GOLDEN_WIN_OVERRIDE", "first"}, {"Golden_Win_Override", "second"}})
                  .out,
              "Golden_Win_Override=second\n");
    // An empty value is passed on as a variable that exists, not taken as a request to remove it.
    EXPECT_EQ(run_child({"env", "GOLDEN_WIN_INHERITED"}, {{"GOLDEN_WIN_INHERITED", ""}}).out,
              "GOLDEN_WIN_INHERITED=\n");
    EXPECT_EQ(run_child({"env", "GOLDEN_WIN_UNICODE"}, {{"GOLDEN_WIN_UNICODE", "x \xe2\x9c\x93"}}).out,
              "GOLDEN_WIN_UNICODE=x \xe2\x9c\x93\n");
}

// The overrides are given out of order, so the expected list can only come from sorting. The child
// picks the names that contain "golden_sort" in either letter case.
TEST(WindowsProcess, EnvironmentBlockIsSortedByUpperCaseName) {
    // As Windows keeps the block: by name in upper case, so that "_" (5F)
    // sorts after "A" (41) although "a" is 61.
    EXPECT_EQ(run_child({"envorder", "golden_sort"}, {{"golden_sort_", "1"},
                                                      {"b_golden_sort", "1"},
                                                      {"GOLDEN_SORTA", "1"},
                                                      {"A_GOLDEN_SORT", "1"}})
                  .out,
              "A_GOLDEN_SORT\nb_golden_sort\nGOLDEN_SORTA\ngolden_sort_\n");
}

// The first equals sign ends the name in an environment entry, so "A=B" with the value "1" would
// read back as A with the value "B=1".
TEST(WindowsProcess, OverrideNameWithEqualsSignIsRefused) {
    EXPECT_THROW(run_child({"args"}, {{"A=B", "1"}}), platform::Error);
}

TEST(WindowsProcess, ExitCodesAreSigned32Bit) {
    // The same 32 bits are read as signed: 0xC0000005 is 3221225477, and less 4294967296 that
    // gives -1073741819. The lowest value is written as a subtraction because 2147483648 does not
    // fit a 32-bit int.
    const struct {
        const char* code;
        std::int32_t expected;
    } table[] = {
        {"0", 0},
        {"1", 1},
        {"101", 101},
        {"0x7FFFFFFF", 2147483647},
        {"0x80000000", -2147483647 - 1},
        {"0xC0000005", -1073741819},
        {"0xFFFFFFFF", -1},
    };
    for (const auto& row : table) {
        const platform::ProcessOutput output = run_child({"exit", row.code});
        EXPECT_EQ(output.status.code, row.expected) << row.code;
        EXPECT_EQ(output.status.signal, 0) << row.code;
    }
}

TEST(WindowsProcess, WorkingDirectoryIsTheChildsOnly) {
    const platform::TempDir dir = platform::TempDir::create();
    const auto before = std::filesystem::current_path();
    platform::Command command{child, {"cwd"}, {}, platform::path_to_utf8(dir.path())};
    const platform::ProcessOutput output = platform::run_process(command);
    EXPECT_EQ(output.out, platform::path_to_utf8(dir.path()) + "\n");
    // The current directory belongs to the whole process, so starting a child elsewhere must leave
    // ours as it was.
    EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(WindowsProcess, RelativeProgramIsFoundFromOurDirectoryNotTheChilds) {
    const platform::TempDir dir = platform::TempDir::create();
    // The result is empty when no relative path exists, for example when the child lies on another
    // drive.
    std::filesystem::path relative = std::filesystem::relative(platform::path_from_utf8(child));
    ASSERT_FALSE(relative.empty());
    // A name without a folder would be looked up on PATH, which is not the case under test.
    if (!relative.has_parent_path()) relative = std::filesystem::path(".") / relative;
    // Elements of a braced list are evaluated in order, so the first string is taken with forward
    // slashes before make_preferred changes the path in place to backslashes.
    for (std::string program : {relative.generic_string(), relative.make_preferred().string()}) {
        // The child's directory is a fresh temporary one, so a relative path resolved against it
        // would find no program.
        platform::Command command{program, {"args", "x"}, {}, platform::path_to_utf8(dir.path())};
        EXPECT_EQ(platform::run_process(command).out, "[x]\n") << program;
    }
}

TEST(WindowsProcess, ProgramPathWithSpacesAndUnicode) {
    const platform::TempDir dir = platform::TempDir::create();
    const fs::path folder = dir.path() / platform::path_from_utf8("dir with spaces \xc3\xbc");
    platform::create_directories(folder);
    const fs::path copy = folder / platform::path_from_utf8("child \xe2\x9c\x93.exe");
    fs::copy_file(platform::path_from_utf8(child), copy);
    std::string without_extension = platform::path_to_utf8(copy);
    // Cuts the four bytes of ".exe"; the check mark before it takes several bytes in UTF-8 but is
    // not touched.
    without_extension.resize(without_extension.size() - 4);
    // A path without an extension gets ".exe", as a command line would.
    for (const std::string& program : {platform::path_to_utf8(copy), without_extension}) {
        const platform::ProcessOutput output = platform::run_process({program, {"args", "x y"}, {}, std::nullopt});
        EXPECT_EQ(output.out, "[x y]\n") << program;
        EXPECT_EQ(output.status.code, 0) << program;
    }
}

TEST(WindowsProcess, BareNameIsSearchedOnPathWithExeAdded) {
    const std::filesystem::path program = platform::path_from_utf8(child);
    const char* old_path = std::getenv("PATH");
    // Copied before PATH is changed, as the pointer from getenv may not outlive that change.
    const std::string saved = old_path ? old_path : "";
    ASSERT_EQ(_putenv_s("PATH", (program.parent_path().string() + ";" + saved).c_str()), 0);
    const std::string bare = program.stem().string();
    platform::ProcessOutput output;
    // An exception must not leave the test here, or PATH would stay changed for the tests that
    // follow.
    EXPECT_NO_THROW(output = platform::run_process({bare, {"args", "found"}, {}, std::nullopt}));
    EXPECT_EQ(output.out, "[found]\n");
    try {
        platform::run_process({"golden-no-such-program", {}, {}, std::nullopt});
        // Records the failure without returning, unlike FAIL, so that PATH is still restored
        // below.
        ADD_FAILURE() << "a missing program was started";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), 2);
    }
    _putenv_s("PATH", saved.c_str());
}

TEST(WindowsProcess, MissingProgramIsAnError) {
    const platform::TempDir dir = platform::TempDir::create();
    try {
        platform::run_process({platform::path_to_utf8(dir.path() / "missing.exe"), {}, {}, std::nullopt});
        FAIL() << "a missing program was started";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), 2);
        const std::string text = e.what();
        EXPECT_TRUE(text.ends_with(". (os error 2)") || text.ends_with(" (os error 2)")) << text;
        // System messages on Windows normally end in a line break, which has to go before the
        // error number is appended.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
}

TEST(WindowsProcess, BatchFilesAreRefused) {
    const platform::TempDir dir = platform::TempDir::create();
    // The check must ignore letter case and also see through a final dot, which Windows drops when
    // it resolves a name: "run4.bat." opens run4.bat.
    for (const char* name : {"run.bat", "RUN2.CMD", "run3.Bat", "run4.bat."}) {
        const std::filesystem::path script = dir.path() / std::string(name);
        // Were it run, the argument would make cmd.exe run a second command.
        platform::write_file(script, "@echo %*\r\n");
        try {
            platform::run_process({platform::path_to_utf8(script), {"\"&echo pwned>owned.txt&\""}, {},
                                   platform::path_to_utf8(dir.path())});
            ADD_FAILURE() << name << " was run";
        } catch (const platform::Error& e) {
            EXPECT_STREQ(e.what(), "batch files cannot be run safely with arguments") << name;
        }
    }
    // The scripts were to run in this directory, so a second command started by the argument would
    // have left its file here.
    EXPECT_FALSE(platform::exists(dir.path() / "owned.txt"));
}

TEST(WindowsProcess, StandardInputIsAtItsEnd) {
    // A child reading an input that stays open would block, and the run would not return.
    EXPECT_EQ(run_child({"stdin"}).out, "0\n");
}

TEST(WindowsProcess, BothStreamsAreDrainedTogether) {
    // More than a pipe holds goes to standard error before anything to output.
    const platform::ProcessOutput output = run_child({"flood", "1000000"});
    EXPECT_EQ(output.out, "done\n");
    EXPECT_EQ(output.err, std::string(1000000, 'e'));
    EXPECT_EQ(output.status.code, 0);
}

TEST(WindowsProcess, BytesPassUnchanged) {
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    // The last two bytes are not valid UTF-8, so any conversion would show.
    EXPECT_EQ(run_child({"bytes"}).out, std::string("a\r\nb\n\0c\xff\xc3\x28", 10));
}

// Pipes of one child never reach another started at the same time: a short
// child's run returns while a long one, started alongside it, still runs.
TEST(WindowsProcess, ParallelChildrenDoNotHoldEachOthersPipes) {
    const platform::TempDir dir = platform::TempDir::create();
    for (int round = 0; round < 3; ++round) {
        // A new name each round, so that the file left by the last round does not release this
        // round's child at once.
        const std::filesystem::path release = dir.path() / ("release" + std::to_string(round));
        // Both start together (std::latch of this compiler's library can miss
        // a wake-up on Windows, so a plain spin serves).
        std::atomic<int> arrived{0};
        const auto arrive_and_wait = [&] {
            arrived.fetch_add(1);
            while (arrived.load() < 2) std::this_thread::yield();
        };
        platform::ProcessOutput long_output;
        std::thread long_run([&] {
            arrive_and_wait();
            long_output = run_child({"wait", platform::path_to_utf8(release)});
        });
        arrive_and_wait();
        // The release file is written only after these runs return. If the long child held a short
        // one's pipe, that pipe would not reach its end while the long child lived. EXPECT is used
        // because returning early would destroy a thread not yet joined, which ends the process.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(run_child({"args", "short"}).out, "[short]\n");
        platform::write_file(release, "");
        // The thread writes long_output without a lock, so it may be read only after the join.
        long_run.join();
        ASSERT_EQ(long_output.out, "released\n") << "a short child waited for the long one, round " << round;
    }
}

} // namespace
