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
#include <sys/file.h>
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

constexpr std::string_view record_prefix = ".golden_live-";
constexpr std::string_view record_suffix = ".owner";

std::optional<OwnerRecord> open_owner_record(const std::filesystem::path& parent) noexcept {
    try {
        const std::string name = std::string(record_prefix) + random_name().substr(4);
        const std::filesystem::path path = parent / (name + std::string(record_suffix));
        const std::filesystem::path fresh = parent / (name + ".new");
        const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::nullopt;
        // Locked before it gets the name others look for, so that no one
        // ever sees it unlocked while this process runs.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
            ::unlink(fresh.c_str());
            ::close(fd);
            return std::nullopt;
        }
        return OwnerRecord{fd, path};
    } catch (...) {
        return std::nullopt;
    }
}

void append_owner_record(const OwnerRecord& record, std::string_view line) noexcept {
    (void)!::write(static_cast<int>(record.handle), line.data(), line.size());
}

void close_owner_record(const OwnerRecord& record) noexcept {
    ::unlink(record.path.c_str());
    ::close(static_cast<int>(record.handle));
}

void sweep_owner_records(const std::filesystem::path& parent) noexcept {
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return;
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= record_prefix.size() + record_suffix.size() || name.substr(0, record_prefix.size()) != record_prefix ||
            name.substr(name.size() - record_suffix.size()) != record_suffix)
            continue;
        const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        // Another user's record, or something else by that name, is left alone;
        // a locked one belongs to a run that is alive.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        try {
            std::string text;
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
            remove_listed_homes(parent, text);
        } catch (...) {
            // Out of memory: the record stays for another try.
            ::close(fd);
            continue;
        }
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

} // namespace detail

} // namespace platform
