#include "platform/tempdir.h"

#include "platform/error.h"
#include "platform/tempdir_os.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// The whole record, or nothing when it is larger than any run writes (or
// cannot be read): such a record is left alone.
std::optional<std::string> read_record(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > owner_record_limit) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(n) > owner_record_limit) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool is_record_name(std::string_view name) {
    return name.size() > record_prefix.size() + record_suffix.size() &&
           name.substr(0, record_prefix.size()) == record_prefix &&
           name.substr(name.size() - record_suffix.size()) == record_suffix;
}

struct DeadRecord {
    int fd; // locked by this sweep until it is done
    std::string name, text;
};

} // namespace

bool owned_by_current_user(const std::filesystem::path& path) noexcept {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

void sweep_owner_records(const std::filesystem::path& parent) noexcept {
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return;
    const uid_t self = ::geteuid();
    std::vector<DeadRecord> dead;
    try {
        // First every record: the homes that live runs list are spared
        // whatever a dead record says (a tool may plant one naming them).
        std::set<std::string, std::less<>> live;
        while (const dirent* entry = ::readdir(dir)) {
            if (!is_record_name(entry->d_name)) continue;
            const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st;
            // Something else by that name is left alone; so is another user's
            // record, whose homes are not ours to remove.
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                continue;
            }
            std::optional<std::string> text = read_record(fd);
            const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (locked) {
                if (text) live.merge(made_homes(*text));
                ::close(fd);
                continue;
            }
            if (st.st_uid != self || !text) {
                ::close(fd);
                continue;
            }
            // Read again under the lock: its owner may have written more
            // before it ended.
            if (::lseek(fd, 0, SEEK_SET) != 0 || !(text = read_record(fd))) {
                ::close(fd);
                continue;
            }
            dead.push_back(DeadRecord{fd, entry->d_name, std::move(*text)});
        }
        for (const DeadRecord& record : dead) {
            // What could not be removed stays listed for the next run.
            if (remove_listed_homes(parent, record.text, live)) ::unlinkat(::dirfd(dir), record.name.c_str(), 0);
        }
    } catch (...) {
        // Out of memory: the records stay for another try.
    }
    for (const DeadRecord& record : dead) ::close(record.fd);
    ::closedir(dir);
}

} // namespace detail

} // namespace platform
