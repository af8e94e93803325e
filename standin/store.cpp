/*
 * Locates the state store from the environment and does its file work: reading, writing, removing
 * and listing ids. Paths are built by pure functions from a home directory that the caller passes
 * in. The file functions use the error_code forms of the filesystem calls, so that an expected
 * absence can be told from a real failure, which goes through fail and becomes a StoreError naming
 * the path.
 */
#include "store.h"

#include "agent_id.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quorl {
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so state_home moves on to its next choice. The value is
// copied because a later change to the environment may overwrite what getenv points to.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// std::getenv gives the native narrow encoding (the ANSI code page on
// Windows), which is what a path built from std::string expects.
fs::path native_path(const std::string& text) { return fs::path(text); }

[[noreturn]] void fail(std::string_view what, const fs::path& path, const std::error_code& error) {
    throw StoreError(std::string(what) + " " + display(path) + ": " + error.message());
}

} // namespace

std::string display(const fs::path& path) {
    // u8string yields char8_t units, which have to be copied one by one into a plain std::string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<fs::path> state_home() {
    if (auto home = env("VESK_HOME")) return native_path(*home);
    if (auto home = env("HOME")) return native_path(*home) / ".vesk";
    if (auto home = env("USERPROFILE")) return native_path(*home) / ".vesk";
    return std::nullopt;
}

fs::path tracked_dir(const fs::path& home) { return home / "psyches" / "tracked"; }

fs::path context_path(const fs::path& home, std::string_view id) {
    // The suffix is appended as text, so a dot in the id survives: "a.b" gives "a.b.md".
    return tracked_dir(home) / (std::string(id) + ".md");
}

fs::path live_dir(const fs::path& home) { return home / "live"; }

std::optional<std::string> read_file_if_present(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    // Tested before error, because a missing file can set the error code as well and would
    // otherwise be reported as a failure.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) fail("cannot read", path, error);
    if (status.type() != fs::file_type::regular) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open", path, std::make_error_code(std::errc::io_error));
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) fail("cannot read", path, std::make_error_code(std::errc::io_error));
    return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) fail("cannot create the directory of", path, error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot create", path, std::make_error_code(std::errc::permission_denied));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed by hand because buffered bytes may reach the disk only now; the destructor would
    // swallow a failure that the next test can still see.
    out.close();
    if (!out) fail("cannot write", path, std::make_error_code(std::errc::io_error));
}

bool remove_file(const fs::path& path) {
    std::error_code error;
    // Looks at a symbolic link itself and not its target, so a dangling link is found and removed.
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) return false;
    if (error) fail("cannot remove", path, error);
    // fs::remove would delete an empty directory, so directories are refused first.
    if (status.type() == fs::file_type::directory) {
        fail("cannot remove", path, std::make_error_code(std::errc::is_a_directory));
    }
    const bool removed = fs::remove(path, error);
    if (error) fail("cannot remove", path, error);
    return removed;
}

std::vector<std::string> ids_in(const fs::path& dir, std::string_view extension) {
    std::vector<std::string> ids;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return ids;
        fail("cannot list", dir, error);
    }
    for (const fs::directory_entry& entry : it) {
        std::error_code type_error;
        if (!entry.is_regular_file(type_error)) continue;
        const std::string name = display(entry.path().filename());
        // The <= drops a file named just ".json", whose id would be empty, and keeps the
        // subtraction below from wrapping.
        if (name.size() <= extension.size() ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
            continue;
        }
        std::string id = name.substr(0, name.size() - extension.size());
        if (is_valid_agent_id(id)) ids.push_back(std::move(id));
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace quorl
