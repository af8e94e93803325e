#include "platform/tempdir.h"

#include "platform/error.h"
#include "platform/tempdir_os.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Removes every entry of the open directory, then closes it. Entries are
// opened relative to their parent with O_NOFOLLOW, so a symbolic link is
// removed itself and never entered, even if one replaces a directory meanwhile.
void remove_contents(int dir_fd) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    // Deleting while reading can make readdir skip entries; go round again
    // until a pass removes nothing more.
    for (bool removed_any = true; removed_any;) {
        removed_any = false;
        ::rewinddir(dir);
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
                removed_any = true;
                continue;
            }
            struct stat st;
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                continue;
            // A directory without read or search permission for us (the tool
            // may leave one) is opened up first; we are deleting it anyway.
            if ((st.st_mode & S_IRWXU) != S_IRWXU)
                ::fchmodat(dir_fd, entry->d_name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
            int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            remove_contents(child);
            if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) == 0) removed_any = true;
        }
    }
    ::closedir(dir);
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

void remove_tree(const std::filesystem::path& path) noexcept {
    const char* p = path.c_str();
    if (::unlink(p) == 0) return; // a file or a symbolic link: removed, nothing followed
    int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_contents(fd);
    ::rmdir(p);
}

} // namespace platform
