/*
 * Exercises file reading and writing, directory creation, existence checks and path conversion
 * against real files in a temporary directory. Failures are expected as platform::Error
 * exceptions, which a small helper turns into text so that a table can compare them. The expected
 * texts carry Linux error numbers.
 */
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Returns the description of a thrown platform::Error, or a marker if the action succeeds, so a
// missing failure shows up as a mismatch. Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const platform::Error& e) {
        return e.description();
    }
    return "<no error>";
}

TEST(FsTest, WriteThenReadKeepsEveryByte) {
    auto dir = platform::TempDir::create();
    // The explicit length keeps the bytes after the embedded NUL; without it the string would end
    // after "a".
    std::string bytes("a\0b\r\n\xff", 6);
    // The first content is 30 bytes and the second 6, so a write that failed to truncate would
    // leave a tail for the read to find.
    platform::write_file(dir.path() / "f", "something longer than the rest");
    platform::write_file(dir.path() / "f", bytes);
    EXPECT_EQ(platform::read_file(dir.path() / "f"), bytes);
    platform::write_file(dir.path() / "empty", "");
    EXPECT_EQ(platform::read_file(dir.path() / "empty"), "");
}

TEST(FsTest, ErrorsCarryTheOsText) {
    auto dir = platform::TempDir::create();
    fs::path file = dir.path() / "file";
    platform::write_file(file, "x");
    struct Row {
        const char* what;
        // The actions capture dir and file by reference, so they must run before this test
        // returns.
        std::function<void()> action;
        std::string expected;
    } rows[] = {
        {"read missing", [&] { platform::read_file(dir.path() / "missing"); }, "No such file or directory (os error 2)"},
        {"read directory", [&] { platform::read_file(dir.path()); }, "Is a directory (os error 21)"},
        {"write into missing", [&] { platform::write_file(dir.path() / "no" / "f", ""); },
         "No such file or directory (os error 2)"},
        {"write directory", [&] { platform::write_file(dir.path(), ""); }, "Is a directory (os error 21)"},
        {"directories under a file", [&] { platform::create_directories(file / "sub"); },
         "Not a directory (os error 20)"},
        {"directories over a file", [&] { platform::create_directories(file); }, "File exists (os error 17)"},
    };
    for (const Row& row : rows) EXPECT_EQ(error_of(row.action), row.expected) << row.what;
}

TEST(FsTest, CreateDirectoriesMakesParentsAndAcceptsExisting) {
    auto dir = platform::TempDir::create();
    fs::path deep = dir.path() / "a" / "b" / "c";
    platform::create_directories(deep);
    // Repeating the call must not throw, although the whole path now exists.
    platform::create_directories(deep);
    platform::create_directories(dir.path() / "a" / ".." / "a" / "b");
    EXPECT_TRUE(fs::is_directory(deep));
}

TEST(FsTest, ExistsFollowsLinks) {
    auto dir = platform::TempDir::create();
    platform::write_file(dir.path() / "file", "");
    fs::create_symlink(dir.path() / "file", dir.path() / "good");
    // Creating a link does not require its target, and "missing" is never written, so this link
    // leads nowhere.
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    EXPECT_TRUE(platform::exists(dir.path() / "file"));
    EXPECT_TRUE(platform::exists(dir.path() / "good"));
    EXPECT_FALSE(platform::exists(dir.path() / "dangling"));
    EXPECT_FALSE(platform::exists(dir.path() / "missing"));
}

TEST(FsTest, PathsRoundTripAsUtf8) {
    for (std::string text : {"/tmp/a b/ü", "relative/x.txt", ""}) {
        EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(text)), text);
    }
}

} // namespace
