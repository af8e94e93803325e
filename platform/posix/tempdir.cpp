#include "platform/tempdir.h"

#include "platform/error.h"
#include "platform/tempdir_os.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace platform {
namespace {

constexpr std::string_view name_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_name() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, name_chars.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += name_chars[pick(generator)];
    return name;
}

} // namespace

std::filesystem::path temp_directory() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && *value != '\0') return value;
    return "/tmp";
}

namespace detail {

std::string random_temp_name() { return random_name(); }

bool make_private_directory(const std::filesystem::path& path) {
    // Private to the user: others must not read or plant files in a home
    // whose settings the tool under test trusts.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    throw Error::from_os(errno);
}

} // namespace detail

} // namespace platform
