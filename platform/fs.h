#pragma once
// Whole-file reads and writes with the platform's error descriptions.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Reads every byte. Throws platform::Error (e.g. for a missing file or a directory).
std::string read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes all bytes. Throws platform::Error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the directory and missing parents. Throws platform::Error.
void create_directories(const std::filesystem::path& path);
// True when something exists at the path (symbolic links followed).
bool exists(const std::filesystem::path& path) noexcept;
// A path as UTF-8 text for display, with the platform's separators.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

} // namespace platform
