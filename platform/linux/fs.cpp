#include "platform/fs.h"

#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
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

// The folder of the process's own descriptors as realpath gives it:
// /proc/PID/fd or /proc/PID/task/TID/fd on Linux, /dev/fd elsewhere.
bool own_descriptor_folder(const std::string& folder) {
    if (folder == "/dev/fd") return true;
    const std::string own = "/proc/" + std::to_string(::getpid());
    if (folder.rfind(own + "/", 0) != 0) return false;
    const std::string rest = folder.substr(own.size());
    if (rest == "/fd") return true;
    if (rest.rfind("/task/", 0) != 0 || rest.size() <= 9 || !rest.ends_with("/fd")) return false;
    const std::string tid = rest.substr(6, rest.size() - 9);
    return tid.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<int> descriptor_number(const std::string& name) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(name);
}

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            throw Error::from_os(EIO);
        } else if (errno != EINTR) {
            throw Error::from_os(errno);
        }
    }
}

// How long a report waits for a reader of a FIFO or device to come and
// take it all before it gives up.
constexpr auto reader_wait = std::chrono::seconds(5);
using Clock = std::chrono::steady_clock;

std::string seconds_text(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " seconds";
}

// Opens a FIFO, device or socket for writing without ever blocking: a FIFO
// without a reader is tried again, each time a reader opens it (inotify's
// IN_OPEN, watched before the first try so that none is missed), until
// `give_up`. Gives -1 with errno.
int open_nonblocking(const std::filesystem::path& path, Clock::time_point give_up) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const bool watched = watch >= 0 && ::inotify_add_watch(watch, path.c_str(), IN_OPEN) >= 0;
    const auto done = [&](int result, int error) {
        if (watch >= 0) ::close(watch);
        errno = error;
        return result;
    };
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return done(fd, 0);
        const int error = errno;
        if (error == EINTR) continue;
        const auto now = Clock::now();
        if (error != ENXIO || now >= give_up) return done(-1, error);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - now).count();
        // Without a watch (out of inotify instances) it is tried again now and then.
        pollfd ready{watch, POLLIN, 0};
        ::poll(watched ? &ready : nullptr, watched ? 1 : 0, watched ? static_cast<int>(left) : 20);
        if (watched) {
            alignas(inotify_event) char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
}

// Writes what a non-blocking descriptor takes until `give_up`; gives the
// number of bytes written. Throws platform::Error for a write error.
std::size_t write_until(int fd, std::string_view bytes, Clock::time_point give_up) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) throw Error::from_os(EIO);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error::from_os(errno);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
        if (left <= 0) break;
        pollfd wait{fd, POLLOUT, 0};
        (void)::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    return done;
}

std::string not_taken(std::size_t done, std::size_t total) {
    return "the reader took " + std::to_string(done) + " of " + std::to_string(total) + " bytes within " +
           seconds_text(reader_wait) + "; the rest is not written";
}

} // namespace

ReportTarget resolve_report_target(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        const std::filesystem::path name = p.filename();
        ReportTarget target;
        if (name.empty() || name == "." || name == "..") {
            // "dir/", "dir/.": a folder by its very form.
            target.kind = ReportTarget::Kind::directory;
            target.path = p;
            return target;
        }
        const std::filesystem::path parent = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
        char* real = ::realpath(parent.c_str(), nullptr);
        if (real == nullptr) {
            const int error = errno;
            // The folder check that follows names what is missing.
            if (error == ENOENT || error == ENOTDIR) {
                target.path = p;
                return target;
            }
            throw Error::from_os(error);
        }
        const std::string folder(real);
        std::free(real);
        const std::filesystem::path full = std::filesystem::path(folder) / name;
        if (own_descriptor_folder(folder)) {
            if (const auto fd = descriptor_number(name.native())) {
                target.kind = ReportTarget::Kind::descriptor;
                target.path = full;
                target.descriptor = *fd;
                return target;
            }
        }
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) {
            const int error = errno;
            if (error != ENOENT && error != ENOTDIR) throw Error::from_os(error);
            // ENOTDIR: the "folder" is a file, which the folder check names.
            target.path = error == ENOENT ? full : p;
            return target;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(full.c_str(), link.data(), link.size());
            if (n < 0) throw Error::from_os(errno);
            if (static_cast<std::size_t>(n) >= link.size()) continue; // changed meanwhile: read again
            link.resize(static_cast<std::size_t>(n));
            const std::filesystem::path to(link);
            p = to.is_absolute() ? to : std::filesystem::path(folder) / to;
            continue;
        }
        target.path = full;
        target.exists = true;
        target.device = static_cast<std::uint64_t>(st.st_dev);
        target.inode = static_cast<std::uint64_t>(st.st_ino);
        if (S_ISDIR(st.st_mode))
            target.kind = ReportTarget::Kind::directory;
        else if (!S_ISREG(st.st_mode))
            target.kind = ReportTarget::Kind::write_through;
        return target;
    }
    throw Error::from_os(ELOOP);
}

void write_report(const ReportTarget& target, const Pieces& pieces) {
    switch (target.kind) {
    case ReportTarget::Kind::file: replace_file(target.path, pieces); return;
    case ReportTarget::Kind::descriptor: pieces([&](std::string_view bytes) { write_fd(target.descriptor, bytes); }); return;
    case ReportTarget::Kind::directory: throw Error::from_os(EISDIR);
    case ReportTarget::Kind::write_through: break;
    }
    // Never blocks: a FIFO without a reader is tried again for a while, and
    // a reader that does not read costs that while and no more.
    const auto give_up = Clock::now() + reader_wait;
    const int fd = open_nonblocking(target.path, give_up);
    if (fd < 0) {
        if (errno == ENXIO) throw Error::custom("no one opened it for reading within " + seconds_text(reader_wait));
        throw Error::from_os(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // What was opened is what the path led to when it was resolved.
    struct stat st;
    if (::fstat(fd, &st) != 0) throw Error::from_os(errno);
    if (target.exists && (static_cast<std::uint64_t>(st.st_dev) != target.device ||
                          static_cast<std::uint64_t>(st.st_ino) != target.inode))
        throw Error::custom("it was replaced by another file meanwhile");
    // The pieces are all offered, so that the message can say how much of
    // the whole the reader took.
    std::size_t taken = 0, offered = 0;
    bool cut = false;
    pieces([&](std::string_view bytes) {
        offered += bytes.size();
        if (cut) return;
        const std::size_t done = write_until(fd, bytes, give_up);
        taken += done;
        cut = done < bytes.size();
    });
    if (cut) throw Error::custom(not_taken(taken, offered));
}

ReportFile::ReportFile(const std::filesystem::path& path) {
    // Looked at first, so that a FIFO is never opened in a way that blocks.
    struct stat seen;
    const bool special = ::stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode);
    if (special) {
        fd_ = open_nonblocking(path, Clock::now() + reader_wait);
        if (fd_ < 0 && errno == ENXIO)
            throw Error::custom("a named pipe (FIFO) that no one opened for reading within " + seconds_text(reader_wait));
    } else {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    }
    if (fd_ < 0) throw Error::from_os(errno);
    struct stat st;
    // Swapped for a FIFO between the look and the open: still never blocks.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
}

ReportFile::~ReportFile() {
    if (fd_ >= 0) ::close(fd_);
}

void ReportFile::write(std::string_view bytes) {
    // What a slow reader has not taken yet waits, in order, behind the rest.
    pending_.append(bytes);
    const std::size_t done = write_until(fd_, pending_, Clock::now());
    pending_.erase(0, done);
}

void ReportFile::finish() {
    const std::size_t total = pending_.size();
    if (total == 0) return;
    const std::size_t done = write_until(fd_, pending_, Clock::now() + reader_wait);
    pending_.erase(0, done);
    if (!pending_.empty()) throw Error::custom(not_taken(done, total));
}

bool same_report_file(const ReportTarget& a, const ReportTarget& b) {
    if (a.kind != ReportTarget::Kind::file || b.kind != ReportTarget::Kind::file) return false;
    if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
    return !a.exists && !b.exists && a.path.lexically_normal() == b.path.lexically_normal();
}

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
        // One byte past the limit tells a file that grew beyond it; capped at
        // the buffer first, so that the largest limit does not wrap.
        const std::uint64_t left = limit - std::min<std::uint64_t>(limit, bytes.size());
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf - 1)) + 1;
        const ssize_t n = ::read(file.get(), buf, room);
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
    File file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    write_fd(file.get(), bytes);
    file.close();
}

void write_file(const std::filesystem::path& path, const Pieces& pieces) {
    File file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    pieces([&](std::string_view bytes) { write_fd(file.get(), bytes); });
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
