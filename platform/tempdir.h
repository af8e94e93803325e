#pragma once
// A uniquely named directory directly under the system temporary directory:
// ".tmp" followed by six random letters and digits, created private to the
// user (mode 0700 on POSIX). Released: removed recursively without following
// symbolic links, errors ignored.
#include <filesystem>
#include <optional>

namespace platform {

class TempDir {
public:
    // Throws platform::Error; "too many temporary files exist" after 65536 taken names.
    static TempDir create();
    // Same, under a given parent directory instead of the system one.
    static TempDir create_in(const std::filesystem::path& parent);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }

    // Removes the directory now, as the release would; the owner then holds
    // nothing. Gives the first mount found inside (or over it) that kept the
    // directory from going: the walk never enters one, so the directory
    // stays with the mount in it. A directory still there afterwards (a
    // mount, an immutable file) stays listed in the owner record, so that a
    // later run tries again.
    std::optional<std::filesystem::path> remove() noexcept;

    // Lets go of the directory without removing it (a failed case's home
    // kept for a person to look at); the owner then holds nothing.
    std::filesystem::path keep() noexcept;

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The system temporary directory (TMPDIR on POSIX, GetTempPathW on Windows).
std::filesystem::path temp_directory();

// Removes every directory a TempDir owns at this moment, from any thread,
// and refuses to create new ones from then on (create() throws): for a
// process that ends while the owners are still in use on other threads.
// Waits a few seconds at most for those owners to be released (each removes
// its path again, in case its thread recreated it meanwhile), and returns
// once removals other threads have begun are finished.
void remove_all_temp_dirs() noexcept;

// Deletes this process's owner records of its homes (see tempdir.cpp) if
// no home is left to remove; for a process on its way out. A process that
// ends with homes left keeps its records, so that a later run removes them.
void close_owner_records() noexcept;

// Removes a tree without following symbolic links or junctions; errors are
// ignored and whatever could not be deleted stays. Any depth is removed with
// a bounded stack and a bounded number of open descriptors. Directories closed
// to their owner (the top one too) and read-only entries on Windows are
// opened up through a handle of their own, so nothing outside can change; on
// POSIX no other mount inside is entered (another file system, or a bind
// mount of a folder of the same one), nor the tree when something is mounted
// over its top: the first such mount is given back, and the directories
// above it stay. On Windows a mounted folder is a junction, deleted as
// itself and never followed: nothing is given back.
std::optional<std::filesystem::path> remove_tree(const std::filesystem::path& path) noexcept;

} // namespace platform
