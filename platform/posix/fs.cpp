#include "platform/fs.h"

#include "platform/error.h"

#include <cerrno>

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

void write_file(const std::filesystem::path& path, std::string_view bytes) {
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
    file.close();
}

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
    if (parent.empty() || parent == path) throw Error::from_os(error);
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

bool exists(const std::filesystem::path& path) noexcept {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

} // namespace platform
