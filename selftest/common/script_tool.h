#pragma once
// A tool for the end-to-end tests written as a shell script (POSIX): BODY
// after a "#!/bin/sh" line, executable, in DIR. Returns its path.
#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace selftest {

inline std::string write_script_tool(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& body) {
    namespace fs = std::filesystem;
    const fs::path path = dir / name;
    platform::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path.string();
}

} // namespace selftest
