#pragma once
// Whole-file reads and writes with the platform's error descriptions.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Reads every byte. Throws platform::Error (e.g. for a missing file or a directory).
std::string read_file(const std::filesystem::path& path);
// Reads a file someone else made (a tool under test), with care: opening it
// never blocks (a named pipe) and opens nothing but a regular file (symbolic
// links are followed, then checked); at most `limit` bytes are read. Throws
// platform::Error: an OS error (code != 0, e.g. a missing file), or code 0
// with what stands there instead, worded to follow "PATH is ": "a named pipe
// (FIFO), not a regular file", "a directory, ...", "a character device, ...",
// "larger than the N bytes read from it at most".
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit);
// Creates or truncates the file and writes all bytes. Throws platform::Error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the directory and missing parents. Throws platform::Error.
void create_directories(const std::filesystem::path& path);
// Renames a file, replacing whatever file has the new name. Throws platform::Error.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes the bytes to a new file of a unique name in the target's folder and
// renames it over the target, so a reader sees the old file or the whole new
// one. Throws platform::Error; the temporary file is then gone.
void replace_file(const std::filesystem::path& target, std::string_view bytes);
// Creates and removes a file of a unique name in the folder: throws
// platform::Error when the folder is missing, not a folder, or not writable.
void check_writable_folder(const std::filesystem::path& folder);
// True when something exists at the path (symbolic links followed).
bool exists(const std::filesystem::path& path) noexcept;
// A path as UTF-8 text for display, with the platform's separators.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

} // namespace platform
