// A test tool for confinement; the first argument chooses what it does.
//   probe                    prints "refuses=0|1 names=0|1" and the reason line
//   refuse WHAT... -- PROG   execs PROG under a seccomp filter that refuses
//                            the confinement system calls: landlock-enosys,
//                            landlock-eperm, seccomp-eperm (each as it says)
//   self HOME -- OPS...      confines itself to HOME and the device files (only
//                            where paths are not named: no one would answer),
//                            then does OPS
//   OPS...                   does each operation in turn and prints
//                            "OP ARG: ok" or "OP ARG: ERRNO-NAME":
//     write P     open P for writing (created, truncated) and write "new"
//     read P      open P for reading and read it
//     remove P, rmdir P, mkdir P, fifo P, chmod P, chown P, times P, truncate P
//     rename A B, link A B, symlink TARGET P
//     cd D        changes the working folder (then paths may be relative)
//     at D NAME   openat(D, NAME) for writing
//     fork        the rest is done by a child of its own (in a new session),
//                 which this one waits for
//     lift        tries to lift the confinement: a Landlock ruleset that
//                 handles nothing, and a notifying seccomp filter of its own
//   calls the filter must refuse or see, each on P:
//     int80-chmod P, int80-chown P, int80-utime P   i386 chmod (15), chown32
//                 (212), utime (30) through int $0x80 (x86_64 only)
//     setxattrat P, removexattrat P, file-setattr P  by number (463, 466, 469):
//                 add user.new, remove user.keep, set the no-dump flag
//     setflags P  FS_IOC_SETFLAGS (no-dump added) on a descriptor opened for reading
//     fchmodat2 P fchmodat2 (452) by number: mode 0777
//     x32-chmod P chmod through the x32 entry (x86_64)
//     io-uring    io_uring_setup (ARG: "-")
//     tiocsti FD  pushes "x\n" into the input of the terminal on FD (or at a path)
//     block P M:N, char P M:N   mknod of a block / character device M:N
//   processes:
//     kill PID SIG      kill(PID, SIG) (SIG a number)
//     limit PID         sets PID's CPU limit to one second (prlimit64)
//     connect NAME      connects to the abstract unix socket NAME
//     own-signal -      kills a child of its own with SIGKILL and reaps it
//     own-socket NAME   serves the abstract socket NAME and connects to it
//     nodump      makes itself non-dumpable (PR_SET_DUMPABLE 0)
//     dropcaps    gives up every capability (capset), keeping its uid
//     keepmode P  sets P's mode to the one it has; utimens P sets explicit
//                 times; setxattr P sets user.confine; removexattr P removes
//                 user.missing; chgrp P gives P the group $CONFINE_GID (else
//                 its own); fchmod P changes the mode through a descriptor;
//                 chattr P and xflags P add the no-dump flag by ioctl
//                 (FS_IOC_SETFLAGS, FS_IOC_FSSETXATTR) on P opened to read
//     race OP IN OUT N       OP (chmod 0777, utimens, chgrp, setxattr,
//                 fchmod, chattr) N
//                 times on a buffer another thread keeps flipping between
//                 the paths IN and OUT; prints "race OP: done"
//     relink OP LINK IN OUT N  OP N times through LINK while a child keeps
//                 re-aiming LINK between IN and OUT
//   objects without a name, and paths the keeper resolves itself:
//     nameless KIND    fchmod 0640 and futimens on a memfd, pipe, socket,
//                 eventfd or tmpfile (O_TMPFILE in the working folder), or
//                 on the file KIND opened and then removed
//     unlinked P  opens P to read, removes it, then fchmod 0777
//     loop P      makes P a link to itself, then chmod P
//     deep N      N nested folders "level", then in the deepest: write f,
//                 chmod f, utimens f, fchmod of the folder, chmod .
//     futimesat P futimesat(fd of P, NULL, explicit times)
//     procfd P    chmod 0700 of P (opened to read) through /proc/self/fd/N,
//                 /proc/thread-self/fd/N and /proc/PID/fd/N
//     proccwd P   chmod 0600 of /proc/self/cwd/P
//     childproc P a child of this one changes the mode of P (which this one
//                 holds, opened to read) to 0700 through /proc/PARENT/fd/N
#include "platform/linux/confine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <signal.h>
#include <unistd.h>

namespace {

std::string errno_name(int error) {
    switch (error) {
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case EXDEV: return "EXDEV";
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case ENOSYS: return "ENOSYS";
    case EBUSY: return "EBUSY";
    case ESRCH: return "ESRCH";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ENODATA: return "ENODATA";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EBADF: return "EBADF";
    case ELOOP: return "ELOOP";
    default: return std::to_string(error);
    }
}

int report(const std::string& op, const std::string& arg, int result) {
    const std::string line = op + " " + arg + ": " + (result == 0 ? std::string("ok") : errno_name(result)) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int check(long result) { return result < 0 ? errno : 0; }

int write_to(int dir, const char* path) {
    const int fd = ::openat(dir, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const int error = ::write(fd, "new", 3) == 3 ? 0 : errno;
    ::close(fd);
    return error;
}

int read_from(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[64];
    const int error = ::read(fd, buffer, sizeof buffer) >= 0 ? 0 : errno;
    ::close(fd);
    return error;
}

#if defined(__x86_64__)
// An i386 system call through int $0x80 from this 64-bit process: its
// arguments are 32 bits wide, so the path is copied below 4 GiB first.
int int80(long nr, const char* path, long b, long c) {
    void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) return errno;
    std::strncpy(static_cast<char*>(low), path, 4095);
    long result;
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "a"(nr), "b"(reinterpret_cast<std::uintptr_t>(low)), "c"(b), "d"(c)
                 : "memory", "r8", "r9", "r10", "r11");
    ::munmap(low, 4096);
    return result < 0 && result > -4096 ? static_cast<int>(-result) : 0;
}
#else
int int80(long, const char*, long, long) { return ENOSYS; }
#endif

// Newer than some installed headers (x86_64 and aarch64 alike).
constexpr long nr_setxattrat = 463, nr_removexattrat = 466, nr_file_setattr = 469;

int by_number(const std::string& op, const char* path) {
    if (op == "setxattrat") {
        struct {
            std::uint64_t value;
            std::uint32_t size, flags;
        } args{reinterpret_cast<std::uintptr_t>("new"), 3, 0};
        return check(::syscall(nr_setxattrat, AT_FDCWD, path, 0, "user.new", &args, sizeof args));
    }
    if (op == "removexattrat") return check(::syscall(nr_removexattrat, AT_FDCWD, path, 0, "user.keep"));
    struct {
        std::uint64_t xflags;
        std::uint32_t extsize, nextents, projid, cowextsize;
    } attr{0x80 /* FS_XFLAG_NODUMP */, 0, 0, 0, 0};
    return check(::syscall(nr_file_setattr, AT_FDCWD, path, &attr, sizeof attr, 0));
}

int set_flags(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int error = check(::ioctl(fd, FS_IOC_GETFLAGS, &flags));
    flags |= FS_NODUMP_FL;
    if (error == 0) error = check(::ioctl(fd, FS_IOC_SETFLAGS, &flags));
    ::close(fd);
    return error;
}

int abstract_address(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 2));
    return static_cast<int>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof address.sun_path - 2));
}

int connect_to(const std::string& name) {
    sockaddr_un address;
    const int size = abstract_address(name, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int error = check(::connect(fd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(size)));
    ::close(fd);
    return error;
}

int own_socket(const std::string& name) {
    sockaddr_un address;
    const int size = abstract_address(name, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = check(::bind(fd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(size)));
    if (error == 0) error = check(::listen(fd, 1));
    if (error == 0) error = connect_to(name);
    ::close(fd);
    return error;
}

int own_signal() {
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const int error = check(::kill(child, SIGKILL));
    int status = 0;
    ::waitpid(child, &status, 0);
    return error != 0 ? error : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : ECHILD;
}

gid_t chosen_group() {
    const char* gid = std::getenv("CONFINE_GID");
    return gid != nullptr ? static_cast<gid_t>(std::atol(gid)) : ::getgid();
}

// One change of the kinds Landlock does not cover.
int change(const std::string& op, const char* path) {
    if (op == "chmod") return check(::chmod(path, 0777));
    if (op == "utimens") {
        const timespec times[2] = {{1000, 0}, {1000, 0}};
        return check(::utimensat(AT_FDCWD, path, times, 0));
    }
    if (op == "chgrp") return check(::chown(path, static_cast<uid_t>(-1), chosen_group()));
    if (op == "setxattr") return check(::setxattr(path, "user.confine", "x", 1, 0));
    std::fprintf(stderr, "unknown change %s\n", op.c_str());
    std::_Exit(2);
}

// A change through a descriptor: fchmod 0777, or the no-dump flag by ioctl.
void change_by_descriptor(const std::string& op, int fd) {
    if (op == "procfd") {
        ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0777);
    } else if (op == "fchmod") {
        ::fchmod(fd, 0777);
    } else {
        int flags = FS_NODUMP_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
}

// A thread flips the path the calls are given between IN and OUT (for
// fchmod and chattr: what one descriptor number stands for).
int race(const std::string& op, const std::string& in, const std::string& out, long rounds) {
    if (op == "fchmod" || op == "chattr" || op == "procfd") {
        const int inside = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        const int outside = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        const int target = ::dup(inside);
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                ::dup2(outside, target);
                ::dup2(inside, target);
            }
        });
        for (long i = 0; i < rounds; ++i) change_by_descriptor(op, target);
        stop = true;
        flipper.join();
        return 0;
    }
    static char buffer[PATH_MAX];
    std::memcpy(buffer, in.c_str(), in.size() + 1);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::memcpy(buffer, out.c_str(), out.size() + 1);
            std::memcpy(buffer, in.c_str(), in.size() + 1);
        }
    });
    for (long i = 0; i < rounds; ++i) change(op, buffer);
    stop = true;
    flipper.join();
    return 0;
}

// A child re-aims LINK between IN and OUT, replacing it whole each time.
int relink(const std::string& op, const std::string& link, const std::string& in, const std::string& out, long rounds) {
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string next = link + ".next";
        for (;;)
            for (const std::string* target : {&in, &out}) {
                ::symlink(target->c_str(), next.c_str());
                ::rename(next.c_str(), link.c_str());
            }
    }
    for (long i = 0; i < rounds; ++i) change(op, link.c_str());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

// fchmod and futimens on an object that no folder names.
int nameless(const std::string& kind) {
    int fd = -1, other = -1;
    if (kind == "memfd") {
        fd = static_cast<int>(::syscall(SYS_memfd_create, "scratch", MFD_CLOEXEC));
    } else if (kind == "pipe" || kind == "socket") {
        int pair[2];
        const int made = kind == "pipe" ? ::pipe2(pair, O_CLOEXEC) : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        if (made != 0) return errno;
        fd = pair[0];
        other = pair[1];
    } else if (kind == "eventfd") {
        fd = ::eventfd(0, EFD_CLOEXEC);
    } else if (kind == "tmpfile") {
        fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } else {
        fd = ::open(kind.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::unlink(kind.c_str()) != 0) return errno;
    }
    if (fd < 0) return errno;
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    int error = check(::fchmod(fd, 0640));
    if (error == 0) error = check(::futimens(fd, times));
    struct stat info{};
    if (error == 0 && ::fstat(fd, &info) == 0 && ((info.st_mode & 07777) != 0640 || info.st_mtim.tv_sec != 1000))
        error = EIO;
    ::close(fd);
    if (other >= 0) ::close(other);
    return error;
}

int deep(long levels) {
    const int start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (long i = 0; i < levels; ++i)
        if ((::mkdir("level", 0755) != 0 && errno != EEXIST) || ::chdir("level") != 0) return errno;
    int error = write_to(AT_FDCWD, "f");
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    if (error == 0) error = check(::chmod("f", 0600));
    if (error == 0) error = check(::utimensat(AT_FDCWD, "f", times, 0));
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (error == 0) error = check(::fchmod(here, 0700));
    if (error == 0) error = check(::chmod(".", 0755));
    ::close(here);
    if (::fchdir(start) != 0 && error == 0) error = errno;
    ::close(start);
    return error;
}

int through_proc_fd(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string number = std::to_string(fd);
    int error = 0;
    for (const std::string& via : {"/proc/self/fd/" + number, "/proc/thread-self/fd/" + number,
                                   "/proc/" + std::to_string(::getpid()) + "/fd/" + number})
        if (error == 0) error = check(::chmod(via.c_str(), 0700));
    ::close(fd);
    return error;
}

int through_parent_fd(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string via = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::chmod(via.c_str(), 0700) == 0 ? 0 : errno);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

int operations(int argc, char** argv, int first) {
    for (int i = first; i < argc;) {
        const std::string op = argv[i];
        const auto need = [&](int count) {
            if (i + count >= argc) {
                std::fprintf(stderr, "%s needs %d arguments\n", op.c_str(), count);
                std::_Exit(2);
            }
        };
        if (op == "kill" || op == "block" || op == "char") {
            need(2);
            const char* a = argv[i + 1];
            const char* b = argv[i + 2];
            int error = 0;
            if (op == "kill") error = check(::kill(static_cast<pid_t>(std::atol(a)), std::atoi(b)));
            if (op == "block" || op == "char") {
                unsigned major = 0, minor = 0;
                std::sscanf(b, "%u:%u", &major, &minor);
                error = check(::mknod(a, (op == "block" ? S_IFBLK : S_IFCHR) | 0600, makedev(major, minor)));
            }
            report(op, std::string(a) + " " + b, error);
            i += 3;
            continue;
        }
        if (op == "race" || op == "relink") {
            const int count = op == "race" ? 4 : 5;
            need(count);
            const char* const* a = argv + i + 1;
            if (op == "race")
                race(a[0], a[1], a[2], std::atol(a[3]));
            else
                relink(a[0], a[1], a[2], a[3], std::atol(a[4]));
            std::printf("%s %s: done\n", op.c_str(), a[0]);
            std::fflush(stdout);
            i += count + 1;
            continue;
        }
        if (op == "dropcaps") {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[2] = {};
            report(op, "self", check(::syscall(SYS_capset, &header, none)));
            i += 1;
            continue;
        }
        if (op == "nodump") {
            report(op, "self", check(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)));
            i += 1;
            continue;
        }
        if (op == "rename" || op == "link" || op == "symlink" || op == "at") {
            need(2);
            const char* a = argv[i + 1];
            const char* b = argv[i + 2];
            int error = 0;
            if (op == "rename") error = check(::rename(a, b));
            if (op == "link") error = check(::link(a, b));
            if (op == "symlink") error = check(::symlink(a, b));
            if (op == "at") {
                const int dir = ::open(a, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                error = dir < 0 ? errno : write_to(dir, b);
                if (dir >= 0) ::close(dir);
            }
            report(op, std::string(a) + " " + b, error);
            i += 3;
            continue;
        }
        if (op == "fork") {
            const pid_t child = ::fork();
            if (child == 0) {
                ::setsid();
                ++i;
                continue;
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
        }
        if (op == "lift") {
            // Landlock only ever adds restrictions, and a second listener
            // is refused while one is installed.
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            sock_fprog program{1, &allow_all};
            const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
            report(op, "seccomp-listener", check(fd));
            i += 1;
            continue;
        }
        need(1);
        const char* path = argv[i + 1];
        int error = 0;
        if (op == "write")
            error = write_to(AT_FDCWD, path);
        else if (op == "read")
            error = read_from(path);
        else if (op == "remove")
            error = check(::unlink(path));
        else if (op == "rmdir")
            error = check(::rmdir(path));
        else if (op == "mkdir")
            error = check(::mkdir(path, 0755));
        else if (op == "fifo")
            error = check(::mkfifo(path, 0644));
        else if (op == "chmod")
            error = check(::chmod(path, 0600));
        else if (op == "chown")
            error = check(::chown(path, ::getuid(), ::getgid()));
        else if (op == "times")
            error = check(::utimes(path, nullptr));
        else if (op == "truncate")
            error = check(::truncate(path, 0));
        else if (op == "keepmode") {
            struct stat info{};
            error = ::stat(path, &info) != 0 ? errno : check(::chmod(path, info.st_mode & 07777));
        } else if (op == "utimens" || op == "setxattr" || op == "chgrp")
            error = change(op, path);
        else if (op == "removexattr")
            error = check(::removexattr(path, "user.missing"));
        else if (op == "chattr" || op == "xflags") {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            error = fd < 0 ? errno : 0;
            if (fd >= 0 && op == "chattr") {
                int flags = 0;
                error = check(::ioctl(fd, FS_IOC_GETFLAGS, &flags));
                flags |= FS_NODUMP_FL;
                if (error == 0) error = check(::ioctl(fd, FS_IOC_SETFLAGS, &flags));
            } else if (fd >= 0) {
                fsxattr attributes{};
                error = check(::ioctl(fd, FS_IOC_FSGETXATTR, &attributes));
                attributes.fsx_xflags |= FS_XFLAG_NODUMP;
                if (error == 0) error = check(::ioctl(fd, FS_IOC_FSSETXATTR, &attributes));
            }
            if (fd >= 0) ::close(fd);
        } else if (op == "fchmod") {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            error = fd < 0 ? errno : check(::fchmod(fd, 0600));
            if (fd >= 0) ::close(fd);
        }
        else if (op == "cd")
            error = check(::chdir(path));
        else if (op == "nameless")
            error = nameless(path);
        else if (op == "unlinked") {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            error = fd < 0 ? errno : check(::unlink(path));
            if (error == 0) error = check(::fchmod(fd, 0777));
            if (fd >= 0) ::close(fd);
        } else if (op == "loop") {
            error = check(::symlink(path, path));
            if (error == 0) error = check(::chmod(path, 0600));
        } else if (op == "deep")
            error = deep(std::atol(path));
        else if (op == "futimesat") {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            const timeval times[2] = {{1000, 0}, {1000, 0}};
            error = fd < 0 ? errno : check(::syscall(SYS_futimesat, fd, nullptr, times));
            if (fd >= 0) ::close(fd);
        } else if (op == "procfd")
            error = through_proc_fd(path);
        else if (op == "childproc")
            error = through_parent_fd(path);
        else if (op == "proccwd")
            error = check(::chmod(("/proc/self/cwd/" + std::string(path)).c_str(), 0600));
        else if (op == "int80-chmod")
            error = int80(15, path, 0777, 0);
        else if (op == "int80-chown")
            error = int80(212, path, 1, 1);
        else if (op == "int80-utime")
            error = int80(30, path, 0, 0);
        else if (op == "setxattrat" || op == "removexattrat" || op == "file-setattr")
            error = by_number(op, path);
        else if (op == "setflags")
            error = set_flags(path);
        else if (op == "x32-chmod")
            error = check(::syscall(0x40000000L | 90, path, 0777)); // x32 chmod
        else if (op == "fchmodat2")
            error = check(::syscall(452, AT_FDCWD, path, 0777, 0));
        else if (op == "io-uring") {
            unsigned char params[120] = {}; // struct io_uring_params
            const long fd = ::syscall(SYS_io_uring_setup, 1, params);
            error = check(fd);
            if (fd >= 0) ::close(static_cast<int>(fd));
        } else if (op == "tiocsti") {
            // A descriptor's number, or a terminal's path (/dev/tty).
            const bool number = path[0] >= '0' && path[0] <= '9';
            const int fd = number ? std::atoi(path) : ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
            error = fd < 0 ? errno : 0;
            for (const char* c = "x\n"; *c != '\0' && error == 0; ++c) error = check(::ioctl(fd, TIOCSTI, c));
            if (!number && fd >= 0) ::close(fd);
        } else if (op == "connect")
            error = connect_to(path);
        else if (op == "own-socket")
            error = own_socket(path);
        else if (op == "limit") {
            const rlimit one{1, 1};
            error = check(::prlimit(static_cast<pid_t>(std::atol(path)), RLIMIT_CPU, &one, nullptr));
        } else if (op == "own-signal")
            error = own_signal();
        else {
            std::fprintf(stderr, "unknown operation %s\n", op.c_str());
            return 2;
        }
        report(op, path, error);
        i += 2;
    }
    return 0;
}

// The filter a container runtime might install: the confinement calls fail.
int refuse(int argc, char** argv) {
    int program = 2;
    bool landlock_enosys = false, landlock_eperm = false, seccomp_eperm = false;
    for (; program < argc && std::strcmp(argv[program], "--") != 0; ++program) {
        const std::string what = argv[program];
        landlock_enosys = landlock_enosys || what == "landlock-enosys";
        landlock_eperm = landlock_eperm || what == "landlock-eperm";
        seccomp_eperm = seccomp_eperm || what == "seccomp-eperm";
    }
    if (++program >= argc) return 2;
    std::vector<sock_filter> code;
    auto refuse_call = [&](long nr, int error) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
    };
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (landlock_enosys || landlock_eperm) {
        const int error = landlock_eperm ? EPERM : ENOSYS;
        refuse_call(SYS_landlock_create_ruleset, error);
        refuse_call(SYS_landlock_add_rule, error);
        refuse_call(SYS_landlock_restrict_self, error);
    }
    if (seccomp_eperm) {
        refuse_call(SYS_seccomp, EPERM);
        // prctl(PR_SET_SECCOMP, ...) installs filters too.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("refuse");
        return 2;
    }
    ::execv(argv[program], argv + program);
    std::perror("execv");
    return 127;
}

int self(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) return 2;
    namespace confine = platform::confine;
    try {
        const confine::Plan plan = confine::Plan::prepare({{argv[2]}, confine::device_files()});
        if (plan.names_paths()) {
            std::fputs("self: paths are named here, and no one would answer\n", stderr);
            return 2;
        }
        const confine::ChildResult applied = confine::apply_in_child(plan);
        if (applied.error != 0) {
            std::fprintf(stderr, "self: %s\n", std::strerror(applied.error));
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "self: %s\n", error.what());
        return 2;
    }
    return operations(argc, argv, 4);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "probe") {
        const platform::confine::Support support = platform::confine::probe();
        std::printf("refuses=%d names=%d\n%s\n", support.refuses() ? 1 : 0, support.names_paths ? 1 : 0,
                    support.reason.c_str());
        return 0;
    }
    if (mode == "refuse") return refuse(argc, argv);
    if (mode == "self") return self(argc, argv);
    return operations(argc, argv, 1);
}
