#pragma once
// The state store: VESK_HOME, or .vesk in the user's home. Tracked psyche
// contexts live in psyches/tracked/<id>.md, live agents announce themselves
// with live/<id>.json.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

// A file of the store could not be read or written; what() says which and why.
class StoreError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// VESK_HOME when set and not empty, else HOME/.vesk, else USERPROFILE/.vesk.
std::optional<std::filesystem::path> state_home();

std::filesystem::path tracked_dir(const std::filesystem::path& home);
std::filesystem::path context_path(const std::filesystem::path& home, std::string_view id);
std::filesystem::path live_dir(const std::filesystem::path& home);

// The whole file, or std::nullopt when no regular file is there. Throws StoreError.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);
// Creates missing parent directories, then writes all bytes (replacing the
// file). Throws StoreError.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Removes the file; false when there was none. Throws StoreError.
bool remove_file(const std::filesystem::path& path);

// The valid agent ids among "<id><extension>" regular files in dir, sorted;
// an absent directory holds none.
std::vector<std::string> ids_in(const std::filesystem::path& dir, std::string_view extension);

// A path as UTF-8 text for messages.
std::string display(const std::filesystem::path& path);

} // namespace quorl
