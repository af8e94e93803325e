#pragma once
// What each platform supplies to the shared temporary-directory owner.
#include <filesystem>
#include <string>

namespace platform::detail {

// ".tmp" followed by six random letters and digits.
std::string random_temp_name();

// Creates the directory, private to the user. Returns false when the name is
// taken; throws platform::Error for any other failure.
bool make_private_directory(const std::filesystem::path& path);

} // namespace platform::detail
