// The calls a confined tool makes that Landlock does not cover (modes,
// owners, times, extended attributes; truncation below ABI 3): the keeper
// carries them out on the tool's behalf, or refuses them.
// Invariants:
// - whatever the tool names (a path, a mode, times, an attribute's name and
//   value) is read from its memory once, into ours; the kernel never reads
//   it again, so a thread that changes it meanwhile changes nothing;
// - the keeper resolves that copy itself (openat2, no magic links) from the
//   tool's own descriptor or working folder, and acts only on the object it
//   then holds, once it has checked that this object lies beneath a root;
// - it acts with the tool's credentials: where they differ from its own, the
//   call is refused, so nothing carried out succeeds where the tool's own
//   call would fail;
// - what cannot be read, resolved or checked is refused (fail closed).
#include "platform/linux/confine_calls.h"
#include "platform/linux/confine_filter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

// Newer than some installed headers.
#ifndef SYS_fchmodat2
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_fchmodat2 452
#endif
#endif
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace platform::confine {

// ---- Reading the tool's memory --------------------------------------------

bool read_memory(pid_t pid, std::uint64_t address, void* buffer, std::size_t size) {
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) return true;
    if (got >= 0) {
        errno = EFAULT; // the range ends in an unmapped page
        return false;
    }
    if (errno != ENOSYS) return false;
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t read = ::pread(fd, buffer, size, static_cast<off_t>(address));
    const int error = errno;
    ::close(fd);
    if (read == static_cast<ssize_t>(size)) return true;
    errno = read >= 0 ? EFAULT : error;
    return false;
}

// Read a page at a time, so that the end of a mapping right after the
// string is no error.
std::optional<std::string> read_string(pid_t pid, std::uint64_t address) {
    if (address == 0) {
        errno = EFAULT;
        return std::nullopt;
    }
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::string text;
    char chunk[4096];
    while (text.size() < PATH_MAX) {
        std::size_t size = page - static_cast<std::size_t>(address % page);
        if (size > sizeof chunk) size = sizeof chunk;
        if (!read_memory(pid, address, chunk, size)) return std::nullopt;
        const void* end = std::memchr(chunk, '\0', size);
        if (end != nullptr) {
            text.append(chunk, static_cast<const char*>(end) - chunk);
            return text;
        }
        text.append(chunk, size);
        address += size;
    }
    errno = ENAMETOOLONG;
    return std::nullopt;
}

// ---- Credentials ----------------------------------------------------------

namespace {

std::optional<std::string> link_text(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

} // namespace

std::string credentials(pid_t tid) {
    const std::string proc = "/proc/" + std::to_string(tid);
    std::ifstream status(proc + "/status");
    std::string text;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:") ||
            line.starts_with("CapEff:"))
            text += line + '\n';
    if (text.empty()) return {};
    // Capabilities count in the tool's own user namespace; paths are read in
    // its mount namespace and from its root, which must be ours for our
    // reading of a path to be its own.
    for (const char* ns : {"/ns/user", "/ns/mnt"}) {
        const auto link = link_text(proc + ns);
        if (!link) return {};
        text += *link + '\n';
    }
    struct stat root{};
    if (::stat((proc + "/root").c_str(), &root) != 0) return {};
    return text + "root " + std::to_string(root.st_dev) + ":" + std::to_string(root.st_ino);
}

namespace {

// One descriptor of ours, closed at the end of its scope.
struct Held {
    int fd = -1;
    Held() = default;
    explicit Held(int value) : fd(value) {}
    Held(Held&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Held& operator=(Held&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

std::string self_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path of the object a descriptor of ours holds, when that object lies
// beneath one of the folders; nullopt otherwise. The kernel names the held
// object (readlink of /proc/self/fd/N is the path of its dentry now, with no
// link in it), and lstat of that name must give the same device and inode:
// so a deleted file (" (deleted)"), an object out of our view, or a name
// that moved meanwhile is not taken for a file beneath. A tool cannot move
// an object from beneath its roots to outside them before we act (Landlock
// refuses it any new name outside), nor link an outside file in (a link that
// would gain rights is refused), so the answer still holds when we act.
// Walking up with openat(fd, "..") would need a folder, and a file's parent
// cannot be reached from its descriptor.
std::optional<std::string> beneath(int fd, const std::vector<std::string>& folders, std::string& name) {
    const auto path = link_text(self_fd(fd));
    if (!path || path->front() != '/') return std::nullopt;
    name = *path;
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::lstat(path->c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return std::nullopt;
    for (const std::string& folder : folders)
        if (is_beneath(*path, folder)) return path;
    return std::nullopt;
}

long pidfd_open(pid_t pid, unsigned flags) { return ::syscall(SYS_pidfd_open, pid, flags); }
long pidfd_getfd(int pidfd, int fd) { return ::syscall(SYS_pidfd_getfd, pidfd, fd, 0); }

// The thread group of a thread, from its status; 0 when unknown.
pid_t thread_group(pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::atol(line.c_str() + 5));
    return 0;
}

// What a call names, read from the tool's registers and memory.
struct Values {
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    bool times_now = false; // no times given: now
    timespec times[2]{};
    std::string name;       // an attribute's
    std::vector<char> value;
    int xattr_flags = 0;
    std::int64_t length = 0;
    std::uint32_t command = 0; // an ioctl's
    fsxattr extended{};        // its argument: FS_IOC_FSSETXATTR
    int flags = 0;             // or FS_IOC_SETFLAGS (an int, whatever the command's size says)
};

} // namespace

bool carried_out(const Call& call, int landlock_abi) {
    switch (call.kind) {
    case Kind::mode:
    case Kind::owner:
    case Kind::times:
    case Kind::attributes:
    case Kind::inode_flags: return true;
    case Kind::truncate: return landlock_abi < 3;
    default: return false;
    }
}

Outcome carry_out(const Call& call, const seccomp_data& data, pid_t tid, const std::vector<std::string>& folders,
                  const std::string& own, const std::function<bool()>& still_waiting) {
    const auto arg = [&](int index) { return data.args[index]; };
    const auto arg_int = [&](int index) { return static_cast<int>(static_cast<std::uint32_t>(arg(index))); };
    const long nr = static_cast<long>(data.nr);
    // What the call's own answer would be, without any refusal.
    const auto result = [](int error) { return Outcome{0, error, false, {}}; };
    std::string name_known;
    const auto refuse = [&](std::string named) {
        return Outcome{0, call.kind == Kind::truncate ? EACCES : EPERM, true, std::move(named)};
    };

    // ---- Read once everything the call names.
    const int dir = call.dir >= 0 ? arg_int(call.dir) : AT_FDCWD;
    const int at_flags = call.flags >= 0 ? arg_int(call.flags) : 0;
    std::optional<std::string> path;
    if (call.path >= 0) {
        const bool may_be_null = nr == SYS_utimensat;
        if (arg(call.path) != 0 || !may_be_null) {
            path = read_string(tid, arg(call.path));
            if (!path) {
                if (errno == EFAULT || errno == ENAMETOOLONG) return result(errno);
                return refuse("a path the tool's memory would not give");
            }
        }
    }
    if (path && !path->empty() && path->front() == '/') name_known = *path;
    const int first_value = std::max(call.dir, call.path) + 1;
    Values values;
    bool nofollow = call.nofollow;
    switch (call.kind) {
    case Kind::mode:
        values.mode = static_cast<std::uint32_t>(arg(first_value)) & 07777;
#if defined(SYS_fchmodat2)
        if (nr == SYS_fchmodat2) {
            if ((at_flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return result(EINVAL);
            nofollow = (at_flags & AT_SYMLINK_NOFOLLOW) != 0;
        }
#endif
        break;
    case Kind::owner:
        values.uid = static_cast<std::uint32_t>(arg(first_value));
        values.gid = static_cast<std::uint32_t>(arg(first_value + 1));
        if (nr == SYS_fchownat) {
            if ((at_flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return result(EINVAL);
            nofollow = (at_flags & AT_SYMLINK_NOFOLLOW) != 0;
        }
        break;
    case Kind::times: {
        const std::uint64_t at = arg(first_value);
        values.times_now = at == 0;
        if (at == 0) break;
        bool read = false;
        if (nr == SYS_utimensat) {
            read = read_memory(tid, at, values.times, sizeof values.times);
#if defined(SYS_utime)
        } else if (nr == SYS_utime) {
            utimbuf buffer{};
            read = read_memory(tid, at, &buffer, sizeof buffer);
            values.times[0].tv_sec = buffer.actime;
            values.times[1].tv_sec = buffer.modtime;
#endif
        } else {
            timeval buffer[2]{};
            read = read_memory(tid, at, buffer, sizeof buffer);
            for (int i = 0; i < 2; ++i) {
                if (buffer[i].tv_usec < 0 || buffer[i].tv_usec >= 1000000) return result(EINVAL);
                values.times[i].tv_sec = buffer[i].tv_sec;
                values.times[i].tv_nsec = static_cast<long>(buffer[i].tv_usec) * 1000;
            }
        }
        if (!read) {
            if (errno == EFAULT) return result(EFAULT);
            return refuse(name_known.empty() ? "a path the tool's memory would not give" : name_known);
        }
        if (nr == SYS_utimensat) {
            if ((at_flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return result(EINVAL);
            nofollow = (at_flags & AT_SYMLINK_NOFOLLOW) != 0;
        }
        break;
    }
    case Kind::attributes: {
        const auto name = read_string(tid, arg(first_value));
        if (!name) {
            if (errno == EFAULT) return result(EFAULT);
            if (errno == ENAMETOOLONG) return result(ERANGE);
            return refuse(name_known.empty() ? "a path the tool's memory would not give" : name_known);
        }
        values.name = *name;
        const bool set = nr == SYS_setxattr || nr == SYS_lsetxattr || nr == SYS_fsetxattr;
        if (set) {
            const std::uint64_t size = arg(first_value + 2);
            if (size > 65536) return result(E2BIG); // XATTR_SIZE_MAX
            values.value.resize(static_cast<std::size_t>(size));
            if (size > 0 && !read_memory(tid, arg(first_value + 1), values.value.data(), values.value.size())) {
                if (errno == EFAULT) return result(EFAULT);
                return refuse(name_known.empty() ? "a path the tool's memory would not give" : name_known);
            }
            values.xattr_flags = arg_int(first_value + 3);
        }
        break;
    }
    case Kind::truncate:
        values.length = static_cast<std::int64_t>(arg(first_value));
        if (values.length < 0) return result(EINVAL);
        break;
    case Kind::inode_flags: {
        values.command = static_cast<std::uint32_t>(arg(1));
        const bool extended = values.command == static_cast<std::uint32_t>(FS_IOC_FSSETXATTR);
        const bool read = extended ? read_memory(tid, arg(2), &values.extended, sizeof values.extended)
                                   : read_memory(tid, arg(2), &values.flags, sizeof values.flags);
        if (!read) {
            if (errno == EFAULT) return result(EFAULT);
            return refuse("a file whose flags the tool's memory would not give");
        }
        break;
    }
    default: return result(ENOSYS);
    }
    if (path && path->empty() && name_known.empty()) name_known = ".";

    // ---- The tool's rights, never more: the same credentials as ours.
    const std::string theirs = credentials(tid);
    if (theirs.empty() || theirs != own)
        return refuse(name_known.empty() ? "a file the tool named under other credentials" : name_known);

    // ---- Open the target ourselves, from the tool's own descriptor or
    // working folder: O_PATH, so that nothing of it runs (a FIFO, a device).
    const bool descriptor_only = call.path < 0 || (path == std::nullopt && nr == SYS_utimensat);
    const bool empty = path && path->empty();
    if (path == std::nullopt && nr == SYS_utimensat) {
        if (dir == AT_FDCWD) return result(EFAULT);
        if (at_flags != 0) return result(EINVAL);
    }
    if (empty && (at_flags & AT_EMPTY_PATH) == 0) return result(ENOENT);
    if (call.path < 0 && dir < 0) return result(EBADF); // no descriptor at all: not the working folder
    const bool absolute = path && !path->empty() && path->front() == '/';
    Held base;
    if (!absolute) {
        if (dir == AT_FDCWD) {
            base = Held(::open(("/proc/" + std::to_string(tid) + "/cwd").c_str(), O_PATH | O_CLOEXEC));
            if (base.fd < 0) return refuse(name_known.empty() ? "a path in a folder the tool would not give" : name_known);
        } else {
            long pidfd = pidfd_open(tid, PIDFD_THREAD);
            if (pidfd < 0 && errno == EINVAL) pidfd = pidfd_open(thread_group(tid), 0);
            if (pidfd < 0) return refuse(name_known.empty() ? "a descriptor the tool would not give" : name_known);
            const Held process(static_cast<int>(pidfd));
            base = Held(static_cast<int>(pidfd_getfd(process.fd, dir)));
            if (base.fd < 0) {
                if (errno == EBADF) return result(EBADF);
                return refuse(name_known.empty() ? "a descriptor the tool would not give" : name_known);
            }
        }
    }
    Held held;
    if (descriptor_only || empty) {
        held = std::move(base);
    } else {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
        how.resolve = RESOLVE_NO_MAGICLINKS;
        held = Held(static_cast<int>(::syscall(SYS_openat2, absolute ? AT_FDCWD : base.fd, path->c_str(), &how,
                                               sizeof how)));
        if (held.fd < 0) {
            // A magic link (/proc/PID/fd/N, /proc/PID/cwd) is not followed
            // here: ours would stand for the keeper's.
            if (errno == ELOOP || errno == EXDEV || errno == ENOSYS)
                return refuse(name_known.empty() ? "a path the keeper would not follow" : name_known);
            return result(errno);
        }
    }
    std::string held_name;
    const bool inside = beneath(held.fd, folders, held_name).has_value();

    // Whatever was read and opened belongs to the caller only if it still
    // waits; after this, nothing more is read from it.
    if (!still_waiting()) return result(ENOENT);
    if (!inside) {
        if (held_name.empty() || held_name.front() != '/')
            held_name = name_known.empty() ? "a file the tool held" : name_known;
        return refuse(held_name);
    }

    // ---- Act on the object held, and answer with the call's own result.
    const std::string via = self_fd(held.fd);
    long done = -1;
    switch (call.kind) {
    case Kind::mode:
        if (descriptor_only) {
            done = ::fchmod(held.fd, values.mode);
        } else {
            struct stat info{};
            if (nofollow && ::fstat(held.fd, &info) == 0 && S_ISLNK(info.st_mode)) return result(EOPNOTSUPP);
            // Through our own descriptor's name: the kernel lands on the
            // object held, a link itself when that is what we hold.
            done = ::chmod(via.c_str(), values.mode);
        }
        break;
    case Kind::owner:
        done = descriptor_only ? ::fchown(held.fd, values.uid, values.gid)
                               : ::fchownat(held.fd, "", values.uid, values.gid, AT_EMPTY_PATH);
        break;
    case Kind::times: {
        const timespec* times = values.times_now ? nullptr : values.times;
        done = descriptor_only ? ::futimens(held.fd, times) : ::utimensat(AT_FDCWD, via.c_str(), times, 0);
        break;
    }
    case Kind::attributes: {
        const bool set = nr == SYS_setxattr || nr == SYS_lsetxattr || nr == SYS_fsetxattr;
        const void* value = values.value.empty() ? nullptr : values.value.data();
        if (descriptor_only)
            done = set ? ::fsetxattr(held.fd, values.name.c_str(), value, values.value.size(), values.xattr_flags)
                       : ::fremovexattr(held.fd, values.name.c_str());
        else
            done = set ? ::setxattr(via.c_str(), values.name.c_str(), value, values.value.size(), values.xattr_flags)
                       : ::removexattr(via.c_str(), values.name.c_str());
        break;
    }
    case Kind::truncate: done = ::truncate(via.c_str(), static_cast<off_t>(values.length)); break;
    case Kind::inode_flags:
        // On the tool's own open file, as its call would be.
        done = values.command == static_cast<std::uint32_t>(FS_IOC_FSSETXATTR)
                   ? ::ioctl(held.fd, values.command, &values.extended)
                   : ::ioctl(held.fd, values.command, &values.flags);
        break;
    default: return result(ENOSYS);
    }
    if (done < 0) return result(errno);
    return Outcome{done, 0, false, {}};
}

} // namespace platform::confine
