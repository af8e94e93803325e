/*
 * Checks the life of a temporary directory object: where it is created, how it is named, how
 * creation fails, and that its whole tree goes with it. Several tests copy the path out of an
 * inner block, let the end of the block run the destructor, then look at the disk through the
 * copy. TMPDIR decides the parent directory and belongs to the whole process, so the test that
 * changes it puts the old state back.
 */
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

TEST(TempDirTest, NamePatternModeAndRemoval) {
    fs::path path;
    std::set<std::string> names;
    {
        auto dir = platform::TempDir::create();
        path = dir.path();
        EXPECT_EQ(path.parent_path(), platform::temp_directory());
        // regex_match must cover the whole name: ".tmp" and then exactly six letters or digits,
        // ten characters in all.
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("\\.tmp[A-Za-z0-9]{6}")))
            << path.filename();
        auto status = fs::symlink_status(path);
        EXPECT_EQ(status.type(), fs::file_type::directory);
        // The mask drops the set-id and sticky bits, so exactly 0700 must remain.
        EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all);
        platform::create_directories(path / "a" / "b");
        platform::write_file(path / "a" / "b" / "file", "x");
        platform::write_file(path / "top", "y");
        // A read-only directory left behind by the tool does not stop removal.
        fs::permissions(path / "a", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(TempDirTest, NamesDiffer) {
    auto a = platform::TempDir::create();
    auto b = platform::TempDir::create();
    EXPECT_NE(a.path(), b.path());
}

TEST(TempDirTest, TmpdirIsHonouredWhenSetAndNotEmpty) {
    auto parent = platform::TempDir::create();
    const char* saved = std::getenv("TMPDIR");
    // Copied before the first setenv, which may invalidate the text getenv points to. Later the
    // pointer only tells whether the variable was set.
    std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", parent.path().c_str(), 1);
    EXPECT_EQ(platform::temp_directory(), parent.path());
    {
        auto dir = platform::TempDir::create();
        EXPECT_EQ(dir.path().parent_path(), parent.path());
    }
    // A relative TMPDIR still gives an absolute path.
    std::string relative = fs::relative(parent.path(), fs::current_path()).string();
    ::setenv("TMPDIR", relative.c_str(), 1);
    {
        auto dir = platform::TempDir::create();
        EXPECT_TRUE(dir.path().is_absolute()) << dir.path();
        // The created path may still hold ".." steps from the relative value, so both sides are
        // resolved before they are compared.
        EXPECT_EQ(fs::canonical(dir.path().parent_path()), fs::canonical(parent.path()));
    }
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(platform::temp_directory(), fs::path("/tmp"));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(platform::temp_directory(), fs::path("/tmp"));
    // If TMPDIR was unset at the start, the unsetenv above has already restored that.
    if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
}

TEST(TempDirTest, SymbolicLinksInsideAreNotFollowed) {
    auto outside = platform::TempDir::create();
    platform::write_file(outside.path() / "keep", "precious");
    fs::path path;
    {
        auto dir = platform::TempDir::create();
        path = dir.path();
        fs::create_directory_symlink(outside.path(), path / "link_to_dir");
        fs::create_symlink(outside.path() / "keep", path / "link_to_file");
        // A dangling link is an entry too: a check that follows links would take it for missing
        // and leave the directory non-empty.
        fs::create_symlink(path / "missing", path / "dangling");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(platform::read_file(outside.path() / "keep"), "precious");
}

TEST(TempDirTest, MovedOwnerRemovesOnce) {
    fs::path path;
    {
        auto first = platform::TempDir::create();
        path = first.path();
        platform::TempDir second = std::move(first);
        EXPECT_EQ(second.path(), path);
        // Both objects are destroyed at the end of the block, second before first, so the
        // moved-from one must no longer name the directory.
        EXPECT_TRUE(first.path().empty());
        EXPECT_TRUE(platform::exists(path));
    }
    EXPECT_FALSE(platform::exists(path));
}

TEST(TempDirTest, CreationErrorsCarryTheOsText) {
    auto dir = platform::TempDir::create();
    platform::write_file(dir.path() / "file", "");
    struct Row {
        fs::path parent;
        std::string expected;
    } rows[] = {
        {dir.path() / "missing", "No such file or directory (os error 2)"},
        {dir.path() / "file", "Not a directory (os error 20)"},
    };
    for (const Row& row : rows) {
        try {
            platform::TempDir::create_in(row.parent);
            // Reached only when create_in returns instead of throwing.
            ADD_FAILURE() << row.parent;
        } catch (const platform::Error& e) {
            EXPECT_STREQ(e.description(), row.expected.c_str());
        }
    }
}

TEST(TempDirTest, RemoveTreeOnAFileOrNothing) {
    auto dir = platform::TempDir::create();
    platform::write_file(dir.path() / "file", "x");
    platform::remove_tree(dir.path() / "file");
    // A missing path must be accepted quietly, since an exception leaving the body fails the test.
    platform::remove_tree(dir.path() / "missing");
    EXPECT_FALSE(platform::exists(dir.path() / "file"));
}

} // namespace
