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
#include "platform/linux/fd.h"
#include "platform/linux/syscalls.h"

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
        const auto link = read_link(proc + ns);
        if (!link) return {};
        text += *link + '\n';
    }
    struct stat root{};
    if (::stat((proc + "/root").c_str(), &root) != 0) return {};
    return text + "root " + std::to_string(root.st_dev) + ":" + std::to_string(root.st_ino);
}

namespace {

using lin::Fd;

// Calls some architectures lack, asked about here so that carry_out has no
// conditional code.
#if defined(SYS_fchmodat2)
bool takes_mode_flags(long nr) { return nr == SYS_fchmodat2; }
#else
bool takes_mode_flags(long) { return false; }
#endif
#if defined(SYS_utime)
bool is_utime(long nr) { return nr == SYS_utime; }
#else
bool is_utime(long) { return false; }
#endif
#if defined(SYS_futimesat)
bool is_futimesat(long nr) { return nr == SYS_futimesat; }
#else
bool is_futimesat(long) { return false; }
#endif

bool is_number(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string self_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a folder we hold lies beneath one of the folders, found by walking
// up through "..": for a folder whose path is longer than the kernel names
// (PATH_MAX). A tool cannot move a folder from beneath its roots to outside
// them meanwhile (Landlock refuses it any new name outside).
bool walks_up_into(int dir, const std::vector<std::string>& folders) {
    std::vector<struct stat> roots;
    for (const std::string& folder : folders) {
        struct stat info{};
        if (::stat(folder.c_str(), &info) == 0) roots.push_back(info);
    }
    Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (int level = 0; current.get() >= 0 && level < 1 << 16; ++level) {
        struct stat here{};
        if (::fstat(current.get(), &here) != 0) return false;
        for (const struct stat& root : roots)
            if (same_object(here, root)) return true;
        Fd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above{};
        if (up.get() < 0 || ::fstat(up.get(), &above) != 0 || same_object(above, here)) return false; // at "/"
        current = std::move(up);
    }
    return false;
}

// Where the object a descriptor of ours holds lies.
enum class Place {
    beneath,   // beneath one of the folders
    nowhere,   // in no folder at all: a pipe, a socket, a memfd, a file deleted from every folder
    elsewhere, // outside, or not known to be beneath (fail closed)
    too_long,  // a file whose path is longer than the kernel names: its folder decides
};

// A pipe's or a socket's own inode, named "pipe:[N]" or "socket:[N]" by the
// kernel: reachable by no path (a socket bound to a path has a separate
// inode there). Other objects without a path are refused: the anonymous
// inode behind an eventfd or a pidfd is one, shared by the whole system.
bool own_nameless_inode(const std::string& name, const struct stat& held) {
    const std::string number = "[" + std::to_string(held.st_ino) + "]";
    return (S_ISFIFO(held.st_mode) && name == "pipe:" + number) || (S_ISSOCK(held.st_mode) && name == "socket:" + number);
}

// A file with no link left in any folder (deleted, or a memfd): changing it
// touches nothing that has a name. A file deleted here but linked elsewhere
// still has links and is not taken. An O_TMPFILE file ("FOLDER/#INODE") can
// be linked into a folder again, so its folder must be beneath a root (any
// "#DIGITS" is taken for one: a stacked filesystem may number it otherwise).
bool gone_from_every_folder(const std::string& name, const struct stat& held, const std::vector<std::string>& folders) {
    constexpr std::string_view deleted = " (deleted)";
    if (held.st_nlink != 0 || !name.ends_with(deleted)) return false;
    struct stat named{};
    if (::lstat(name.c_str(), &named) == 0 && same_object(named, held)) return false; // a live name so spelled
    const std::string was = name.substr(0, name.size() - deleted.size());
    const std::string last = was.substr(was.rfind('/') + 1);
    if (last.size() < 2 || last[0] != '#' || !is_number(last.substr(1))) return true;
    const std::string folder = parent_of(was);
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& root) { return is_beneath(folder, root); });
}

// The kernel names the held object (readlink of /proc/self/fd/N is the path
// of its dentry now, with no link in it), and lstat of that name must give
// the same device and inode: so an object out of our view, or a name that
// moved meanwhile, is not taken for a file beneath. A tool cannot move an
// object from beneath its roots to outside them before we act (Landlock
// refuses it any new name outside), nor link an outside file in (a link
// that would gain rights is refused), so the answer still holds when we act.
Place place_of(int fd, const std::vector<std::string>& folders, std::string& name) {
    struct stat held{};
    if (::fstat(fd, &held) != 0) return Place::elsewhere;
    const auto path = read_link(self_fd(fd));
    if (!path) {
        if (errno != ENAMETOOLONG) return Place::elsewhere;
        if (!S_ISDIR(held.st_mode)) return Place::too_long;
        return walks_up_into(fd, folders) ? Place::beneath : Place::elsewhere;
    }
    name = *path;
    if (path->empty()) return Place::elsewhere;
    if (path->front() != '/') return own_nameless_inode(*path, held) ? Place::nowhere : Place::elsewhere;
    if (gone_from_every_folder(*path, held, folders)) return Place::nowhere;
    struct stat named{};
    if (::lstat(path->c_str(), &named) != 0 || !same_object(named, held)) return Place::elsewhere;
    for (const std::string& folder : folders)
        if (is_beneath(*path, folder)) return Place::beneath;
    return Place::elsewhere;
}

// A file too deep to be named, reached by a path: it lies beneath a root
// when the folder its last component names lies there and that name is the
// file held (not a link followed away).
bool deep_file_beneath(int base, const std::string& path, int held, const std::vector<std::string>& folders) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return false;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const Fd dir(static_cast<int>(::syscall(SYS_openat2, base, folder.c_str(), &how, sizeof how)));
    struct stat named{}, object{};
    if (dir.get() < 0 || ::fstatat(dir.get(), last.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(held, &object) != 0 || !same_object(named, object))
        return false;
    return walks_up_into(dir.get(), folders);
}

long pidfd_open(pid_t pid, unsigned flags) { return ::syscall(SYS_pidfd_open, pid, flags); }
long pidfd_getfd(int pidfd, int fd) { return ::syscall(SYS_pidfd_getfd, pidfd, fd, 0); }
long pidfd_alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0); }

// A field of a thread's status ("Tgid:", "PPid:"); 0 when unknown.
pid_t status_field(pid_t tid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return static_cast<pid_t>(std::atol(line.c_str() + field.size()));
    return 0;
}
// The thread group of a thread; 0 when unknown.
pid_t thread_group(pid_t tid) { return status_field(tid, "Tgid:"); }

// A pidfd of a thread, or of its process where the kernel has no thread pidfds.
Fd open_pidfd(pid_t tid) {
    long pidfd = pidfd_open(tid, PIDFD_THREAD);
    if (pidfd < 0 && errno == EINVAL) pidfd = pidfd_open(thread_group(tid), 0);
    return Fd(static_cast<int>(pidfd));
}

// Whether a process descends from this one (the keeper, its tools' subreaper):
// a process of the run.
bool of_this_run(pid_t pid) {
    const pid_t self = ::getpid();
    for (int step = 0; pid > 1 && step < 1 << 16; ++step) {
        pid = status_field(pid, "PPid:");
        if (pid == self) return true;
    }
    return false;
}

// A path that names a descriptor or the working folder of a process of the
// run through /proc (/proc/self/fd/N, /proc/thread-self/fd/N, /proc/self/cwd,
// /proc/PID/..., /proc/PID/task/TID/...), and what follows it.
struct ProcPath {
    pid_t pid = 0;       // a thread's or a process's id
    bool own = false;    // the caller's own (self, thread-self)
    int fd = -1;         // -1: the working folder
    std::string rest;    // the path beneath it, "" for the object itself
};

// A pid or a descriptor number: digits that fit an int.
bool is_small_number(const std::string& text) { return is_number(text) && text.size() < 10; }

std::optional<ProcPath> proc_path(const std::string& path, pid_t tid) {
    if (!path.starts_with("/proc/")) return std::nullopt;
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    ProcPath found;
    std::size_t at = 1;
    if (parts.size() < 3 || parts[0] != "proc") return std::nullopt;
    if (parts[1] == "self" || parts[1] == "thread-self") {
        found.own = true;
        found.pid = parts[1] == "self" ? thread_group(tid) : tid;
    } else if (is_small_number(parts[1])) {
        found.pid = static_cast<pid_t>(std::atol(parts[1].c_str()));
    } else {
        return std::nullopt;
    }
    ++at;
    if (parts.size() > at + 2 && parts[at] == "task" && is_small_number(parts[at + 1])) {
        found.pid = static_cast<pid_t>(std::atol(parts[at + 1].c_str()));
        found.own = found.own && found.pid == tid;
        at += 2;
    }
    if (parts[at] == "cwd") {
        at += 1;
    } else if (parts[at] == "fd" && parts.size() > at + 1 && is_small_number(parts[at + 1])) {
        found.fd = std::atoi(parts[at + 1].c_str());
        at += 2;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = at; i < parts.size(); ++i) found.rest += (found.rest.empty() ? "" : "/") + parts[i];
    if (found.pid <= 0) return std::nullopt;
    return found;
}

// Our own descriptor of what a ProcPath names, taken from that process
// (pidfd_getfd, or its working folder); -1 with errno set. The process must
// be of the run and alive once it is taken, so the number was its own.
Fd take_from_process(const ProcPath& named) {
    const Fd pidfd = open_pidfd(named.pid);
    if (pidfd.get() < 0) return Fd();
    if (!named.own && !of_this_run(named.pid)) {
        errno = EACCES;
        return Fd();
    }
    Fd taken(named.fd >= 0
                 ? static_cast<int>(pidfd_getfd(pidfd.get(), named.fd))
                 : ::open(("/proc/" + std::to_string(named.pid) + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (taken.get() >= 0 && pidfd_alive(pidfd.get()) != 0) {
        errno = ESRCH;
        return Fd();
    }
    return taken;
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

int take_descriptor(pid_t tid, int fd) { return take_from_process(ProcPath{.pid = tid, .own = true, .fd = fd, .rest = {}}).release(); }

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
    // utimensat and futimesat take a NULL path for the descriptor itself.
    const bool may_be_null = nr == SYS_utimensat || is_futimesat(nr);
    std::optional<std::string> path;
    if (call.path >= 0) {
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
        if (takes_mode_flags(nr)) {
            if ((at_flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return result(EINVAL);
            nofollow = (at_flags & AT_SYMLINK_NOFOLLOW) != 0;
        }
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
        } else if (is_utime(nr)) {
            utimbuf buffer{};
            read = read_memory(tid, at, &buffer, sizeof buffer);
            values.times[0].tv_sec = buffer.actime;
            values.times[1].tv_sec = buffer.modtime;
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
    const bool descriptor_only = call.path < 0 || (path == std::nullopt && may_be_null);
    if (path == std::nullopt && may_be_null) {
        if (dir == AT_FDCWD) return result(EFAULT);
        if (at_flags != 0) return result(EINVAL);
    }
    if (path && path->empty() && (at_flags & AT_EMPTY_PATH) == 0) return result(ENOENT);
    if (call.path < 0 && dir < 0) return result(EBADF); // no descriptor at all: not the working folder
    const bool absolute = path && !path->empty() && path->front() == '/';
    // A descriptor or the working folder of a process of the run named
    // through /proc (GNU tar's chmod("/proc/self/fd/3")): taken from that
    // process, as the kernel would follow the magic link.
    const std::optional<ProcPath> via_proc = absolute ? proc_path(*path, tid) : std::nullopt;
    std::string relative = path ? *path : std::string();
    Fd base;
    if (via_proc) {
        base = take_from_process(*via_proc);
        if (base.get() < 0) {
            if (errno == EBADF) return result(ENOENT); // as the kernel's /proc/PID/fd/N that is not there
            return refuse(name_known);
        }
        relative = via_proc->rest;
        // The magic link itself, not followed: left to no one.
        if (relative.empty() && nofollow) return refuse(name_known);
    } else if (!absolute) {
        if (dir == AT_FDCWD) {
            base = Fd(::open(("/proc/" + std::to_string(tid) + "/cwd").c_str(), O_PATH | O_CLOEXEC));
            if (base.get() < 0) return refuse(name_known.empty() ? "a path in a folder the tool would not give" : name_known);
        } else {
            const Fd process = open_pidfd(tid);
            if (process.get() < 0) return refuse(name_known.empty() ? "a descriptor the tool would not give" : name_known);
            base = Fd(static_cast<int>(pidfd_getfd(process.get(), dir)));
            if (base.get() < 0) {
                if (errno == EBADF) return result(EBADF);
                return refuse(name_known.empty() ? "a descriptor the tool would not give" : name_known);
            }
        }
    }
    // The object itself: a descriptor, an empty path, or /proc/PID/fd/N.
    const bool on_base = descriptor_only || (path && path->empty()) || (via_proc && relative.empty());
    const int from = absolute && !via_proc ? AT_FDCWD : base.get();
    Fd held;
    if (on_base) {
        held = std::move(base);
    } else {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
        how.resolve = RESOLVE_NO_MAGICLINKS;
        held = Fd(static_cast<int>(::syscall(SYS_openat2, from, relative.c_str(), &how, sizeof how)));
        if (held.get() < 0) {
            // A magic link (/proc/PID/fd/N, /proc/PID/cwd) is not followed
            // here: ours would stand for the keeper's. A loop of plain links
            // is the tool's own ELOOP.
            if (errno == ELOOP) {
                how.resolve = 0;
                const Fd followed(static_cast<int>(::syscall(SYS_openat2, from, relative.c_str(), &how, sizeof how)));
                if (followed.get() < 0 && errno == ELOOP) return result(ELOOP);
            }
            if (errno == ELOOP || errno == EXDEV || errno == ENOSYS)
                return refuse(name_known.empty() ? "a path the keeper would not follow" : name_known);
            return result(errno);
        }
    }
    std::string held_name;
    Place place = place_of(held.get(), folders, held_name);
    if (place == Place::too_long && !on_base)
        place = deep_file_beneath(from, relative, held.get(), folders) ? Place::beneath : Place::elsewhere;

    // Whatever was read and opened belongs to the caller only if it still
    // waits; after this, nothing more is read from it.
    if (!still_waiting()) return result(ENOENT);
    if (place != Place::beneath && place != Place::nowhere) {
        if (held_name.empty() || held_name.front() != '/')
            held_name = name_known.empty() ? "a file the tool held" : name_known;
        return refuse(held_name);
    }

    // ---- Act on the object held, and answer with the call's own result.
    const std::string via = self_fd(held.get());
    long done = -1;
    switch (call.kind) {
    case Kind::mode:
        if (descriptor_only) {
            done = ::fchmod(held.get(), values.mode);
        } else {
            struct stat info{};
            if (nofollow && ::fstat(held.get(), &info) == 0 && S_ISLNK(info.st_mode)) return result(EOPNOTSUPP);
            // Through our own descriptor's name: the kernel lands on the
            // object held, a link itself when that is what we hold.
            done = ::chmod(via.c_str(), values.mode);
        }
        break;
    case Kind::owner:
        done = descriptor_only ? ::fchown(held.get(), values.uid, values.gid)
                               : ::fchownat(held.get(), "", values.uid, values.gid, AT_EMPTY_PATH);
        break;
    case Kind::times: {
        const timespec* times = values.times_now ? nullptr : values.times;
        done = descriptor_only ? ::futimens(held.get(), times) : ::utimensat(AT_FDCWD, via.c_str(), times, 0);
        break;
    }
    case Kind::attributes: {
        const bool set = nr == SYS_setxattr || nr == SYS_lsetxattr || nr == SYS_fsetxattr;
        const void* value = values.value.empty() ? nullptr : values.value.data();
        if (descriptor_only)
            done = set ? ::fsetxattr(held.get(), values.name.c_str(), value, values.value.size(), values.xattr_flags)
                       : ::fremovexattr(held.get(), values.name.c_str());
        else
            done = set ? ::setxattr(via.c_str(), values.name.c_str(), value, values.value.size(), values.xattr_flags)
                       : ::removexattr(via.c_str(), values.name.c_str());
        break;
    }
    case Kind::truncate: done = ::truncate(via.c_str(), static_cast<off_t>(values.length)); break;
    case Kind::inode_flags:
        // On the tool's own open file, as its call would be.
        done = values.command == static_cast<std::uint32_t>(FS_IOC_FSSETXATTR)
                   ? ::ioctl(held.get(), values.command, &values.extended)
                   : ::ioctl(held.get(), values.command, &values.flags);
        break;
    default: return result(ENOSYS);
    }
    if (done < 0) return result(errno);
    return Outcome{done, 0, false, {}};
}

} // namespace platform::confine
