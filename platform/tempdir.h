#pragma once
// A uniquely named directory directly under the system temporary directory:
// ".tmp" followed by six random letters and digits, created private to the
// user (mode 0700 on POSIX). Released: removed recursively without following
// symbolic links, errors ignored.
#include <filesystem>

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

    // Lets go of the directory without removing it (a failed case's home
    // kept for a person to look at); the owner then holds nothing.
    std::filesystem::path keep() noexcept;

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The system temporary directory (TMPDIR on POSIX, GetTempPathW on Windows).
std::filesystem::path temp_directory();

// Removes a tree without following symbolic links; errors are ignored and
// whatever could not be deleted stays. On Windows read-only files are made
// writable first.
void remove_tree(const std::filesystem::path& path) noexcept;

} // namespace platform
