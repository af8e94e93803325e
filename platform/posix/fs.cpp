/*
 * Reads, writes and renames files and makes directories through POSIX calls, turning their
 * failures into thrown Error values; exists answers false instead. The reading and writing
 * functions hold their descriptor in a File, so it is closed on a throw too, and they try again
 * when a signal interrupts a read or write. Paths pass to and from UTF-8 text as unchanged bytes.
 */
#include "platform/fs.h"

#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

class File {
public:
    File(const std::filesystem::path& path, int flags, mode_t mode = 0)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
        if (fd_ < 0) throw Error::from_os(errno);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closing can report a late write error (on NFS, for instance).
    void close() {
        int fd = fd_;
        // Forgotten before the close, so that the destructor does not close the same number again,
        // even when this throws; another thread may have been given it by then.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw Error::from_os(errno);
    }

private:
    int fd_;
};

} // namespace

std::string read_file(const std::filesystem::path& path) {
    File file(path, O_RDONLY);
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            throw Error::from_os(errno);
        }
    }
}

namespace {

// What stands at a path, for an error that follows "PATH is ".
std::string not_regular(mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a named pipe (FIFO)"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "something else";
    return std::string(kind) + ", not a regular file";
}

std::string too_large(std::uint64_t limit) {
    return "larger than the " + std::to_string(limit) + " bytes read from it at most";
}

} // namespace

// The limit is inclusive: a file of exactly that many bytes is read whole. Sizes from stat only
// reject early or reserve memory; the loop counts what arrives.
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    // Looked at before it is opened, so that no device is ever opened.
    struct stat seen;
    if (::stat(path.c_str(), &seen) != 0) throw Error::from_os(errno);
    if (!S_ISREG(seen.st_mode)) throw Error::custom(not_regular(seen.st_mode));
    if (static_cast<std::uint64_t>(seen.st_size) > limit) throw Error::custom(too_large(limit));
    // Without blocking, in case a named pipe was swapped in meanwhile; what
    // was opened is checked again.
    File file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) throw Error::from_os(errno);
    if (!S_ISREG(st.st_mode)) throw Error::custom(not_regular(st.st_mode));
    std::string bytes;
    if (static_cast<std::uint64_t>(st.st_size) <= limit) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        // One byte past the limit tells a file that grew beyond it.
        const std::uint64_t room = limit - std::min<std::uint64_t>(limit, bytes.size()) + 1;
        // With a limit of 10 and 10 bytes held, room is 10 - 10 + 1 = 1: end of file returns the
        // bytes, an eleventh byte throws.
        const ssize_t n = ::read(file.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buf)));
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
            if (bytes.size() > limit) throw Error::custom(too_large(limit));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            throw Error::from_os(errno);
        }
    }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // An existing file is emptied at once, so a failure further on leaves it partly written.
    File file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    while (!bytes.empty()) {
        ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            throw Error::from_os(EIO);
        } else if (errno != EINTR) {
            throw Error::from_os(errno);
        }
    }
    // Closed explicitly because the destructor would ignore a late write error.
    file.close();
}

// Tries the path itself first and goes up only when a parent is missing: for a/b/c where just a
// exists, mkdir fails with ENOENT, the call for a/b makes that, and the second mkdir makes c.
void create_directories(const std::filesystem::path& path) {
    if (path.empty()) throw Error::from_os(ENOENT);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int error = errno;
    if (error == EEXIST) {
        // Someone else's directory (or one made meanwhile) is fine; a file is not.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw Error::from_os(EEXIST);
    }
    if (error != ENOENT) throw Error::from_os(error);
    std::filesystem::path parent = path.parent_path();
    // Ends the recursion: a single relative name has an empty parent, and the root is its own
    // parent.
    if (parent.empty() || parent == path) throw Error::from_os(error);
    // Qualified because the path argument would also bring in std::filesystem::create_directories,
    // and the call would be ambiguous.
    platform::create_directories(parent);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    error = errno;
    struct stat st;
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw Error::from_os(error);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw Error::from_os(errno);
}

// Follows symbolic links, so a dangling one counts as absent, as does a path that may not be
// looked up.
bool exists(const std::filesystem::path& path) noexcept {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

} // namespace platform
