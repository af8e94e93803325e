// The Windows side of files, temporary directories, the environment, the
// console and threads.
#include "platform/backtrace.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "platform/thread.h"
#include "platform/windows/colour.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;

// These tests run the platform layer against the real system instead of a mock. Most make a
// TempDir and let its destructor clean up; where removal itself is tested, the TempDir lives in an
// inner scope and its path is looked up after that scope closes. Terminal behaviour is observed
// from outside, by running a child program and comparing what it wrote. Text passes through the
// layer as UTF-8, so expected values are spelled as bytes or checked against wide literals.
TEST(WindowsTempDir, IsNamedUnderTheSystemTemporaryDirectory) {
    // Declared outside the inner scope so that the path outlives the directory's owner and can
    // still be looked up.
    fs::path path;
    {
        const platform::TempDir dir = platform::TempDir::create();
        path = dir.path();
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(path.parent_path(), platform::temp_directory());
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")))
            << path.filename().string();
    }
    EXPECT_FALSE(platform::exists(path));
}

// Windows normally refuses to delete a read-only file, so the removal has to cope with the
// attribute, both at the top and in a nested directory that is read-only itself.
TEST(WindowsTempDir, RemovesReadOnlyFilesAndDirectories) {
    fs::path path;
    {
        const platform::TempDir dir = platform::TempDir::create();
        path = dir.path();
        platform::create_directories(path / "a" / "b");
        platform::write_file(path / "a" / "b" / "locked.txt", "x");
        platform::write_file(path / "top.txt", "y");
        // Removing the write permission sets the read-only attribute.
        for (const fs::path& p : {path / "a" / "b" / "locked.txt", path / "top.txt", path / "a" / "b"})
            fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        // Checks the setup: if the attribute had not been set, the removal below would prove
        // nothing.
        ASSERT_EQ(fs::status(path / "top.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    }
    EXPECT_FALSE(platform::exists(path));
}

TEST(WindowsTempDir, RemovalDoesNotFollowLinks) {
    const platform::TempDir outside = platform::TempDir::create();
    platform::write_file(outside.path() / "keep.txt", "kept");
    fs::path path;
    {
        const platform::TempDir dir = platform::TempDir::create();
        path = dir.path();
        std::error_code ec;
        fs::create_directory_symlink(outside.path(), path / "link", ec);
        // Making a symbolic link can need a privilege the account lacks, so that case is skipped
        // and not failed. The skip returns from the test, and both directories are still removed
        // by their destructors.
        if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
    }
    EXPECT_FALSE(platform::exists(path));
    // The link had to go with its directory, but a removal that descended through it would have
    // deleted this file.
    EXPECT_EQ(platform::read_file(outside.path() / "keep.txt"), "kept");
}

TEST(WindowsTempDir, MovedOwnerRemovesOnce) {
    platform::TempDir first = platform::TempDir::create();
    const fs::path path = first.path();
    {
        platform::TempDir second = std::move(first);
        EXPECT_EQ(second.path(), path);
        // The moved-from owner holds an empty path, which leaves its destructor no directory to
        // name.
        EXPECT_TRUE(first.path().empty());
    }
    // The first owner is still alive here, so it is the second one's destructor that removed the
    // directory.
    EXPECT_FALSE(platform::exists(path));
}

TEST(WindowsFiles, RoundTripBytes) {
    const platform::TempDir dir = platform::TempDir::create();
    // The length 7 keeps the NUL and the byte after it. A text-mode write would turn the lone LF
    // into CR LF, and the bytes would no longer match.
    const std::string bytes("a\r\nb\n\0\xff", 7);
    // Split before "de" because d and e are hexadecimal digits and would be drawn into the \xb8
    // escape.
    const fs::path file = dir.path() / "\xc3\xbcnic\xc3\xb8" "de.bin";
    platform::write_file(file, bytes);
    EXPECT_EQ(platform::read_file(file), bytes);
    platform::write_file(file, "short");
    // The second write is shorter, so a tail of the old seven bytes would show if the file were
    // not truncated.
    EXPECT_EQ(platform::read_file(file), "short");
}

TEST(WindowsFiles, ErrorsCarryTheSystemCodeAndText) {
    const platform::TempDir dir = platform::TempDir::create();
    // The codes tell close cases apart: a missing last component gives 2, a missing parent
    // directory gives 3.
    const struct {
        const char* what;
        std::function<void()> action;
        int code;
    } table[] = {
        {"missing file", [&] { platform::read_file(dir.path() / "missing"); }, 2},
        {"directory", [&] { platform::read_file(dir.path()); }, 5},
        {"file in a missing directory", [&] { platform::write_file(dir.path() / "no" / "file", ""); }, 3},
        {"directory over a file", [&] {
             // The plain file has to exist first, so that making a directory of the same name
             // collides with it.
             platform::write_file(dir.path() / "plain", "");
             platform::create_directories(dir.path() / "plain");
         }, 183},
    };
    for (const auto& row : table) {
        try {
            row.action();
            // Reached only when the action returns without throwing. The failure is not fatal, so
            // the later rows still run.
            ADD_FAILURE() << row.what << ": no error";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.code(), row.code) << row.what;
            const std::string text = e.what();
            const std::string suffix = " (os error " + std::to_string(row.code) + ")";
            // The length check demands some message text in front of the suffix.
            EXPECT_TRUE(text.ends_with(suffix) && text.size() > suffix.size()) << text;
            // Windows system messages usually end in CR LF, which must not reach the one-line
            // error text.
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        }
    }
}

TEST(WindowsFiles, CreateDirectoriesMakesParentsAndAcceptsExisting) {
    const platform::TempDir dir = platform::TempDir::create();
    const fs::path deep = dir.path() / "a" / "b" / "c";
    platform::create_directories(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_NO_THROW(platform::create_directories(deep));
    // Here a and b already exist and only d is new. The trailing slash gives the path an empty
    // last component, which must be accepted too.
    EXPECT_NO_THROW(platform::create_directories(dir.path() / "a/b/d/"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "d"));
}

TEST(WindowsFiles, PathsAreShownWithBackslashes) {
    EXPECT_EQ(platform::path_to_utf8(fs::path(L"C:\\x/y") / "tests/golden/live"), "C:\\x\\y\\tests\\golden\\live");
    const std::string text = "Z:\\d\xc3\xa9j\xc3\xa0 vu\\\xe2\x9c\x93";
    EXPECT_EQ(platform::path_from_utf8(text).native(), L"Z:\\d\u00e9j\u00e0 vu\\\u2713");
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(text)), text);
}

TEST(WindowsEnvironment, VariablesAreReadAsUnicode) {
    ASSERT_EQ(_wputenv_s(L"GOLDEN_WIN_TEXT", L"caf\u00e9 \u2713"), 0);
    EXPECT_EQ(platform::env_var("GOLDEN_WIN_TEXT"), "caf\xc3\xa9 \xe2\x9c\x93");
    // Windows looks up variable names without regard to letter case.
    EXPECT_EQ(platform::env_var("golden_win_text"), "caf\xc3\xa9 \xe2\x9c\x93");
    // A lone surrogate is not Unicode.
    ASSERT_EQ(_wputenv_s(L"GOLDEN_WIN_BROKEN", L"a\xD800z"), 0);
    // The result is the same nullopt as for a variable that is not set, so callers cannot tell the
    // two apart.
    EXPECT_EQ(platform::env_var("GOLDEN_WIN_BROKEN"), std::nullopt);
    EXPECT_EQ(platform::env_var("GOLDEN_WIN_NEVER_SET"), std::nullopt);
    EXPECT_EQ(platform::env_var("A=B"), std::nullopt);
}

TEST(WindowsEnvironment, ArgumentsStartWithTheProgram) {
    const auto args = platform::process_args();
    ASSERT_FALSE(args.empty());
    ASSERT_TRUE(args[0].has_value());
    EXPECT_NE(args[0]->find("windows_platform_test"), std::string::npos) << *args[0];
}

// ANSI numbers red as 1 and blue as 4, console attributes the other way round; green (2) and
// brightness (8) agree. Colour 3, red and green, is 1+2 and becomes 4+2 = 6; colour 12 is 8+4 and
// becomes 8+1 = 9.
TEST(WindowsConsole, ColoursExchangeRedAndBlue) {
    const struct {
        int colour;
        unsigned short attribute;
    } table[] = {
        {0, 0}, {1, 4}, {2, 2}, {3, 6}, {4, 1}, {5, 5}, {6, 3}, {7, 7},
        {8, 8}, {9, 12}, {10, 10}, {11, 14}, {12, 9}, {14, 11}, {15, 15},
    };
    for (const auto& row : table) EXPECT_EQ(platform::win::console_foreground(row.colour), row.attribute) << row.colour;
}

const std::string child = GOLDEN_WIN_CHILD;

// Returns only what the child wrote to standard output. That output is captured, not shown on a
// console, which is why the reports below begin with 00, one digit for each stream.
std::string terminal_report(std::string term) {
    return platform::run_process({child, {"terminal"}, {{"TERM", std::move(term)}}, std::nullopt}).out;
}

TEST(WindowsConsole, PipesAreNotTerminals) {
    // Known terminal descriptions give ANSI sequences even into a pipe (as
    // with --color=always); otherwise a pipe has no colour at all.
    EXPECT_EQ(terminal_report("xterm-256color"), "00\n\x1b[31mred\x1b[0m\x1b[92mbright green\x1b[0m\n");
    EXPECT_EQ(terminal_report("screen"), "00\n\x1b[31mred\x1b[0m\x1b[92mbright green\x1b[0m\n");
    EXPECT_EQ(terminal_report("dumb"), "00\nno terminal\n");
    // Starting with a known name is not enough for a terminal description to count as known.
    EXPECT_EQ(terminal_report("xtermish"), "00\nno terminal\n");
    EXPECT_EQ(terminal_report(""), "00\nno terminal\n");
}

TEST(WindowsConsole, WriteErrorsAreDescribedWithTheirNumber) {
    EXPECT_EQ(platform::describe(std::error_code(232, std::system_category())),
              platform::Error::from_os(232).what());
    EXPECT_TRUE(platform::describe(std::error_code(232, std::system_category())).ends_with(" (os error 232)"));
}

TEST(WindowsThreads, ProcessorsAreCounted) {
    const auto count = platform::available_parallelism();
    // The count is optional, so this must stop the test before the value is dereferenced.
    ASSERT_TRUE(count.has_value());
    EXPECT_GE(*count, 1u);
    platform::set_current_thread_name("golden-windows-test"); // named where the system allows
}

TEST(WindowsBacktrace, ListsModulesAndOffsets) {
    const std::string text = platform::capture_backtrace();
    ASSERT_FALSE(text.empty());
    // The whole text must match, line by line: a frame number, then either a module with an offset
    // or a bare address in parentheses, each line ended by a newline.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"((\s*[0-9]+: \?\?( in [^\n]+\+0x[0-9a-f]+| \(0x[0-9a-f]+\))\n)+)"))) << text;
    EXPECT_NE(text.find("windows_platform_test.exe+0x"), std::string::npos) << text;
}

} // namespace
