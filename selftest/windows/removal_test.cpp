// Removal of a sandbox home shaped against it on Windows: junctions and
// symbolic links to a directory outside, read-only entries at every level
// (the top too), and a tree deeper than MAX_PATH.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Looks at the entry itself, so a link whose target has vanished still counts as present.
bool gone(const fs::path& path) {
    std::error_code error;
    return !fs::exists(fs::symlink_status(path, error));
}

// All three write bits go together, as Windows keeps a single read-only attribute for a file.
void make_read_only(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

// A junction made by cmd's mklink; false when this system cannot make one.
bool make_junction(const fs::path& link, const fs::path& target) {
    // mklink is built into cmd.exe and is no program of its own.
    platform::Command command;
    command.program = "cmd.exe";
    command.args = {"/c", "mklink", "/J", platform::path_to_utf8(link), platform::path_to_utf8(target)};
    try {
        platform::run_process(command);
    } catch (const platform::Error&) {
        return false;
    }
    // The exit status is not looked at; whether the link now exists decides.
    return fs::exists(fs::symlink_status(link));
}

TEST(WindowsRemoval, LinksToAnOutsideDirectoryAreRemovedNotFollowed) {
    const platform::TempDir outside = platform::TempDir::create();
    platform::create_directories(outside.path() / "sub");
    platform::write_file(outside.path() / "kept.txt", "kept");
    platform::write_file(outside.path() / "sub" / "locked.txt", "locked");
    make_read_only(outside.path() / "sub" / "locked.txt");
    fs::path home;
    // Counts the links that could be made, since each kind may be unavailable on a given system.
    int links = 0;
    {
        // The directory is removed when this inner block ends, and that removal is what is tested.
        // Its path is copied out first so that it can be checked afterwards.
        const platform::TempDir dir = platform::TempDir::create();
        home = dir.path();
        platform::create_directories(home / "a");
        links += make_junction(home / "junction", outside.path());
        links += make_junction(home / "a" / "junction", outside.path() / "sub");
        std::error_code error;
        // Creating a symbolic link can need a privilege the user lacks; the error is then kept
        // here and the link is not counted.
        fs::create_directory_symlink(outside.path(), home / "a" / "symlink", error);
        links += !error;
        // Done last, once everything inside it has been made.
        make_read_only(home / "a");
    }
    // Without a link the checks below would pass without proving anything.
    if (links == 0) GTEST_SKIP() << "neither a junction nor a symbolic link can be made here";
    EXPECT_TRUE(gone(home));
    EXPECT_EQ(platform::read_file(outside.path() / "kept.txt"), "kept");
    EXPECT_EQ(platform::read_file(outside.path() / "sub" / "locked.txt"), "locked");
    // Makes the file writable again before the outside directory is removed at the end of the
    // test.
    fs::permissions(outside.path() / "sub" / "locked.txt", fs::perms::owner_write, fs::perm_options::add);
}

TEST(WindowsRemoval, ReadOnlyEntriesAtEveryLevelAndTheTop) {
    fs::path home;
    {
        const platform::TempDir dir = platform::TempDir::create();
        home = dir.path();
        platform::create_directories(home / "a" / "b");
        platform::write_file(home / "a" / "b" / "f.txt", "x");
        platform::write_file(home / "f.txt", "y");
        // Windows refuses to delete an entry marked read-only, so removal has to clear the mark at
        // each level, including the home directory itself.
        for (const fs::path& p : {home / "a" / "b" / "f.txt", home / "a" / "b", home / "a", home / "f.txt", home})
            make_read_only(p);
    }
    EXPECT_TRUE(gone(home));
}

TEST(WindowsRemoval, ATreeDeeperThanMaxPath) {
    fs::path home;
    std::size_t deepest = 0;
    {
        const platform::TempDir dir = platform::TempDir::create();
        home = dir.path();
        // Made through the "\\?\" form, which has no MAX_PATH limit.
        fs::path level = L"\\\\?\\" + fs::absolute(home).wstring();
        // Each level adds a separator and six characters, such as "level7", so 120 levels add 840
        // to the path. Levels 39, 79 and 119, counted from 0, also get a read-only file and become
        // read-only, so the deepest one is among them.
        for (int i = 0; i < 120; ++i) {
            level /= L"level" + std::to_wstring(i % 10);
            fs::create_directory(level);
            if (i % 40 == 39) {
                platform::write_file(level / "f.txt", "x");
                make_read_only(level / "f.txt");
                make_read_only(level);
            }
        }
        deepest = level.native().size();
    }
    // Confirms that the tree went well past the 260 characters of MAX_PATH.
    EXPECT_GT(deepest, 600u);
    EXPECT_TRUE(gone(home));
}

} // namespace
