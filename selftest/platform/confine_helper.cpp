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
//   calls that name no file (ARG "-" where there is none):
//     call NAME   a harmless form of a call the filter refuses (shmget,
//                 add_key, mount, reboot with a bad magic number, ...)
//     generation P  adds one to P's inode generation by ext4's own ioctl
//                 (_IOW('f', 4, long)) on P opened for reading
//     encrypt D   FS_IOC_SET_ENCRYPTION_POLICY on the folder D
//     clone-onto P  FICLONE onto P opened for reading
//     ioctls P    each ioctl of the allow-list on a fitting descriptor (P: a
//                 file it may write), one line each: "ioctl NAME: RESULT"
//     shm ID, msg ID, sem ID   writes "tool" into the System V segment ID,
//                 sends to the queue ID, adds one to the semaphore ID
//     mq NAME     sends to the POSIX message queue NAME
//     own-ipc -   makes, uses and removes a segment, a queue and a
//                 semaphore of its own; own-mq -: a POSIX message queue;
//                 leftover -: makes a segment and leaves it
//     add-key -   adds a key to the user keyring; to-parent -: gives its
//                 session keyring to its parent (KEYCTL_SESSION_TO_PARENT)
//     renice PID, pin PID, sched PID, ioprio PID   nice 19, CPU 0 only,
//                 SCHED_BATCH, the idle I/O class, on PID ("self": its own
//                 pid, "thread": another thread of its own, "user": renice
//                 its whole user)
//     storm P N   setxattr(XATTR_CREATE) and removexattr on P, N times each,
//                 under a signal every 20 microseconds; prints the failures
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
#include <linux/fiemap.h>
#include <linux/fscrypt.h>
#include <linux/keyctl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <mqueue.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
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
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case EFAULT: return "EFAULT";
    case ENOSPC: return "ENOSPC";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case EIO: return "EIO";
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

// A path socket's address: its name, or the path itself.
socklen_t path_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return sizeof address;
}

// Connects to 127.0.0.1:PORT (TCP) and sends a byte, or sends one datagram
// there (UDP).
int to_loopback(int type, const std::string& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    const int error = type == SOCK_STREAM ? check(::connect(fd, at, sizeof address))
                                          : check(::sendto(fd, "x", 1, 0, at, sizeof address));
    ::close(fd);
    return error;
}

// Connects a stream socket to PATH, or sends a datagram there.
int to_path(int type, const std::string& path) {
    sockaddr_un address;
    const socklen_t size = path_address(path, address);
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const auto* at = reinterpret_cast<sockaddr*>(&address);
    const int error = type == SOCK_STREAM ? check(::connect(fd, at, size)) : check(::sendto(fd, "d", 1, 0, at, size));
    ::close(fd);
    return error;
}

// A server and a client of the tool's own: a path socket at PATH (in its
// home), with a byte sent across, and a socket pair.
int own_path_socket(const std::string& path) {
    sockaddr_un address;
    const socklen_t size = path_address(path, address);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = server < 0 || client < 0 ? errno : check(::bind(server, reinterpret_cast<sockaddr*>(&address), size));
    if (error == 0) error = check(::listen(server, 1));
    if (error == 0) error = check(::connect(client, reinterpret_cast<sockaddr*>(&address), size));
    const int accepted = error == 0 ? ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    char byte = 0;
    if (error == 0) error = accepted < 0 ? errno : ::write(client, "y", 1) == 1 && ::read(accepted, &byte, 1) == 1 && byte == 'y' ? 0 : EIO;
    int pair[2] = {-1, -1};
    if (error == 0) error = check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    if (error == 0) error = ::write(pair[0], "z", 1) == 1 && ::read(pair[1], &byte, 1) == 1 && byte == 'z' ? 0 : EIO;
    // A datagram to a socket of its own, sent with its address.
    sockaddr_un datagram_address;
    const socklen_t datagram_size = path_address(path + ".d", datagram_address);
    const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (error == 0) error = check(::bind(receiver, reinterpret_cast<sockaddr*>(&datagram_address), datagram_size));
    if (error == 0) error = to_path(SOCK_DGRAM, path + ".d");
    if (error == 0) error = ::recv(receiver, &byte, 1, MSG_DONTWAIT) == 1 && byte == 'd' ? 0 : EIO;
    for (int fd : {server, client, accepted, pair[0], pair[1], receiver})
        if (fd >= 0) ::close(fd);
    return error;
}

// "INSIDE:OUTSIDE": serves a path socket at INSIDE (an abstract name for
// "@NAME") and connects to it 2000 times while a thread flips the address
// between INSIDE and OUTSIDE.
int unix_race(const std::string& paths) {
    const std::string inside = paths.substr(0, paths.find(':')), outside = paths.substr(paths.find(':') + 1);
    sockaddr_un in_address, out_address, shared;
    const socklen_t size = path_address(inside, in_address);
    if (inside.front() == '@') in_address.sun_path[0] = '\0';
    path_address(outside, out_address);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::bind(server, reinterpret_cast<sockaddr*>(&in_address), size) != 0 || ::listen(server, 4096) != 0) return errno;
    std::memcpy(&shared, &in_address, sizeof shared);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        for (unsigned i = 0; !done.load(std::memory_order_relaxed); ++i)
            std::memcpy(static_cast<void*>(&shared), (i & 1) ? &out_address : &in_address, sizeof shared);
    });
    for (int round = 0; round < 2000; ++round) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&shared), size);
        ::close(client);
        for (int taken; (taken = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(taken);
    }
    done = true;
    flipper.join();
    ::close(server);
    return 0;
}

// A name lookup: ok when it found an address, else EHOSTUNREACH.
int lookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(name.c_str(), "80", &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    return result == 0 ? 0 : EHOSTUNREACH;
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

// A harmless form of each call the filter refuses: where one got through,
// it would change nothing (a bad magic number, a missing path, the host's
// own name, a null time).
int refused_call(const std::string& name) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (name == "shmget") return check(::shmget(IPC_PRIVATE, 4096, 0600 | IPC_CREAT));
    if (name == "msgget") return check(::msgget(IPC_PRIVATE, 0600 | IPC_CREAT));
    if (name == "semget") return check(::semget(IPC_PRIVATE, 1, 0600 | IPC_CREAT));
    if (name == "mq_open") return check(::syscall(SYS_mq_open, "golden-none", O_RDONLY, 0, nullptr));
    if (name == "add_key") return check(::syscall(SYS_add_key, "user", "golden", "x", 1, KEY_SPEC_SESSION_KEYRING));
    if (name == "keyctl") return check(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0));
    if (name == "request_key") return check(::syscall(SYS_request_key, "user", "golden-none", nullptr, 0));
    if (name == "fanotify_init") return check(::syscall(SYS_fanotify_init, 0, O_RDONLY));
    if (name == "process_madvise") return check(::syscall(SYS_process_madvise, -1, nullptr, 0, 0, 0));
    if (name == "process_vm_readv") return check(::syscall(SYS_process_vm_readv, ::getpid(), nullptr, 0, nullptr, 0, 0));
    if (name == "perf_event_open") return check(::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0));
    if (name == "bpf") return check(::syscall(SYS_bpf, -1, nullptr, 0));
    if (name == "mount") return check(::mount("none", "/golden-none", "tmpfs", 0, nullptr));
    if (name == "umount2") return check(::umount2("/golden-none", 0));
    if (name == "fsopen") return check(::syscall(SYS_fsopen, "golden-none", 0));
    if (name == "open_tree") return check(::syscall(SYS_open_tree, AT_FDCWD, "/golden-none", 0));
    if (name == "pivot_root") return check(::syscall(SYS_pivot_root, "/golden-none", "/golden-none"));
    if (name == "quotactl") return check(::syscall(SYS_quotactl, 0, "/golden-none", 0, nullptr));
    if (name == "settimeofday") return check(::syscall(SYS_settimeofday, nullptr, nullptr));
    if (name == "clock_settime") return check(::syscall(SYS_clock_settime, -1, nullptr));
    if (name == "sethostname") return check(::sethostname(host, std::strlen(host)));
    if (name == "swapon") return check(::syscall(SYS_swapon, "/golden-none", 0));
    if (name == "init_module") return check(::syscall(SYS_init_module, nullptr, 0, ""));
    if (name == "delete_module") return check(::syscall(SYS_delete_module, "golden_none", O_NONBLOCK));
    if (name == "reboot") return check(::syscall(SYS_reboot, 0, 0, 0, nullptr));
    if (name == "chroot") return check(::chroot("/golden-none"));
    if (name == "setns") return check(::syscall(SYS_setns, -1, 0));
    std::fprintf(stderr, "unknown call %s\n", name.c_str());
    std::_Exit(2);
}

// ext4's own name of the call that sets an inode's generation, on a
// descriptor opened for reading.
int add_generation(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int generation = 0;
    int error = check(::ioctl(fd, FS_IOC_GETVERSION, &generation));
    ++generation;
    if (error == 0) error = check(::ioctl(fd, _IOW('f', 4, long), &generation));
    ::close(fd);
    return error;
}

int encrypt(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    fscrypt_policy_v1 policy{};
    policy.version = FSCRYPT_POLICY_V1;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    std::memset(policy.master_key_descriptor, 0x5a, sizeof policy.master_key_descriptor);
    const int error = check(::ioctl(fd, FS_IOC_SET_ENCRYPTION_POLICY, &policy));
    ::close(fd);
    return error;
}

// Each ioctl of the allow-list, on what it is made for: a file it may
// write, a pipe, a socket and its standard input (a terminal, when the
// caller gives one).
void allowed_ioctls(const char* path) {
    const int file = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const std::string copy_path = std::string(path) + ".clone";
    const int copy = ::open(copy_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    [[maybe_unused]] const ssize_t written = ::write(file, "data", 4);
    int pipes[2] = {-1, -1};
    [[maybe_unused]] const int piped = ::pipe2(pipes, O_CLOEXEC);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    union Argument {
        int number;
        long wide;
        unsigned char bytes[256];
        fiemap map;
        file_clone_range range;
        ifreq request;
    };
    Argument arg{};
    ifconf list{};
    ifreq entries[8]{};
    const auto one = [&](const char* name, int fd, unsigned long command, void* argument) {
        const int error = check(::ioctl(fd, command, argument));
        std::printf("ioctl %s: %s\n", name, error == 0 ? "ok" : errno_name(error).c_str());
        std::fflush(stdout);
    };
    const auto named = [&](int fd, unsigned long command, const char* name) {
        arg = {};
        std::strcpy(arg.request.ifr_name, "lo");
        one(name, fd, command, &arg);
    };
    for (const auto& [name, command] : std::initializer_list<std::pair<const char*, unsigned long>>{
             {"TCGETS", TCGETS}, {"TCGETS2", _IOC(_IOC_READ, 'T', 0x2A, 44)}, {"TIOCGWINSZ", TIOCGWINSZ},
             {"TIOCGPGRP", TIOCGPGRP}, {"TIOCGSID", TIOCGSID}, {"TIOCOUTQ", TIOCOUTQ}, {"TIOCGPTN", TIOCGPTN}}) {
        one(name, 0, command, &arg);
        one(name, pipes[0], command, &arg);
    }
    arg.number = 1;
    one("FIONBIO", pipes[0], FIONBIO, &arg);
    one("FIOASYNC", pipes[0], FIOASYNC, &arg);
    one("FIONREAD", file, FIONREAD, &arg);
    one("FIONREAD pipe", pipes[0], FIONREAD, &arg);
    one("FIOCLEX", file, FIOCLEX, nullptr);
    one("FIONCLEX", file, FIONCLEX, nullptr);
    one("FIOQSIZE", file, FIOQSIZE, &arg);
    one("FS_IOC_GETFLAGS", file, FS_IOC_GETFLAGS, &arg);
    one("FS_IOC32_GETFLAGS", file, FS_IOC32_GETFLAGS, &arg);
    one("FS_IOC_FSGETXATTR", file, FS_IOC_FSGETXATTR, &arg);
    one("FS_IOC_GETVERSION", file, FS_IOC_GETVERSION, &arg);
    one("FS_IOC32_GETVERSION", file, FS_IOC32_GETVERSION, &arg);
    arg = {};
    arg.map.fm_length = ~0ULL;
    one("FS_IOC_FIEMAP", file, FS_IOC_FIEMAP, &arg);
    one("FIGETBSZ", file, FIGETBSZ, &arg);
    one("FICLONE", copy, FICLONE, reinterpret_cast<void*>(static_cast<long>(file)));
    arg = {};
    arg.range.src_fd = file;
    one("FICLONERANGE", copy, FICLONERANGE, &arg);
    list.ifc_len = sizeof entries;
    list.ifc_req = entries;
    one("SIOCGIFCONF", sock, SIOCGIFCONF, &list);
    named(sock, SIOCGIFINDEX, "SIOCGIFINDEX");
    const int index = arg.request.ifr_ifindex;
    arg = {};
    arg.request.ifr_ifindex = index;
    one("SIOCGIFNAME", sock, SIOCGIFNAME, &arg);
    named(sock, SIOCGIFFLAGS, "SIOCGIFFLAGS");
    named(sock, SIOCGIFADDR, "SIOCGIFADDR");
    named(sock, SIOCGIFNETMASK, "SIOCGIFNETMASK");
    named(sock, SIOCGIFBRDADDR, "SIOCGIFBRDADDR");
    named(sock, SIOCGIFHWADDR, "SIOCGIFHWADDR");
    named(sock, SIOCGIFMTU, "SIOCGIFMTU");
    one("SIOCATMARK", sock, SIOCATMARK, &arg);
    // A terminal's setting on a pipe: no terminal is there, the kernel's answer.
    one("TCSETS pipe", pipes[0], TCSETS, &arg);
    for (int fd : {file, copy, pipes[0], pipes[1], sock}) ::close(fd);
    ::unlink(copy_path.c_str());
}

int system_v(const std::string& op, const char* id_text) {
    const int id = std::atoi(id_text);
    if (op == "shm") {
        void* at = ::shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) return errno;
        std::memcpy(at, "tool", 5);
        ::shmdt(at);
        return 0;
    }
    if (op == "msg") {
        struct {
            long type;
            char text[8];
        } message{1, "tool"};
        return check(::msgsnd(id, &message, sizeof message.text, IPC_NOWAIT));
    }
    sembuf up{0, 1, IPC_NOWAIT};
    return check(::semop(id, &up, 1));
}

// A segment, a queue and a semaphore of its own, used and removed; the
// first error ends it.
int own_ipc() {
    const int shm = ::shmget(IPC_PRIVATE, 4096, 0600 | IPC_CREAT);
    if (shm < 0) return errno;
    void* at = ::shmat(shm, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return errno;
    std::memcpy(at, "mine", 5);
    ::shmdt(at);
    if (::shmctl(shm, IPC_RMID, nullptr) != 0) return errno;
    const int queue = ::msgget(IPC_PRIVATE, 0600 | IPC_CREAT);
    if (queue < 0) return errno;
    struct {
        long type;
        char text[8];
    } message{1, "mine"}, back{};
    if (::msgsnd(queue, &message, sizeof message.text, IPC_NOWAIT) != 0) return errno;
    if (::msgrcv(queue, &back, sizeof back.text, 0, IPC_NOWAIT) < 0) return errno;
    if (::msgctl(queue, IPC_RMID, nullptr) != 0) return errno;
    const int sem = ::semget(IPC_PRIVATE, 1, 0600 | IPC_CREAT);
    if (sem < 0) return errno;
    sembuf up{0, 1, IPC_NOWAIT};
    if (::semop(sem, &up, 1) != 0) return errno;
    if (::semctl(sem, 0, IPC_RMID) != 0) return errno;
    return 0;
}

// A POSIX message queue of its own, used and removed.
int own_queue() {
    const std::string name = "/golden-own." + std::to_string(::getpid());
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 8;
    const mqd_t mq = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (mq == static_cast<mqd_t>(-1)) return errno;
    char text[8] = {};
    int error = check(::mq_send(mq, "mine", 5, 0));
    if (error == 0 && ::mq_receive(mq, text, sizeof text, nullptr) < 0) error = errno;
    ::mq_close(mq);
    ::mq_unlink(name.c_str());
    return error;
}

// On process WHO: "self" its own pid, "thread" another thread of its own,
// "user" (renice) its whole user, else a number.
int process_op(const std::string& op, const std::string& who) {
    std::atomic<bool> stop{false};
    std::atomic<pid_t> other{0};
    std::thread thread;
    pid_t pid = static_cast<pid_t>(std::atol(who.c_str()));
    if (who == "self") pid = ::getpid();
    if (who == "thread") {
        thread = std::thread([&] {
            other = static_cast<pid_t>(::gettid());
            while (!stop) ::usleep(1000);
        });
        while (other == 0) ::usleep(100);
        pid = other;
    }
    int error = 0;
    if (op == "renice")
        error = check(::setpriority(who == "user" ? PRIO_USER : PRIO_PROCESS, who == "user" ? 0 : pid, 19));
    if (op == "pin") {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(0, &cpus);
        error = check(::sched_setaffinity(pid, sizeof cpus, &cpus));
    }
    if (op == "sched") {
        const sched_param param{0};
        error = check(::sched_setscheduler(pid, SCHED_BATCH, &param));
    }
    if (op == "ioprio") error = check(::syscall(SYS_ioprio_set, 1, pid, 3 << 13)); // IOPRIO_CLASS_IDLE
    stop = true;
    if (thread.joinable()) thread.join();
    return error;
}

// setxattr(XATTR_CREATE) then removexattr, each carried out by the keeper,
// under SIGALRM every 20 microseconds (restarting calls): a call run again
// after the keeper did it fails with EEXIST or ENODATA.
std::string storm(const char* path, long rounds) {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &action, nullptr);
    const itimerval every{{0, 20}, {0, 20}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
    long failures = 0;
    int first = 0;
    for (long i = 0; i < rounds; ++i) {
        for (int error : {check(::setxattr(path, "user.storm", "x", 1, XATTR_CREATE)),
                          check(::removexattr(path, "user.storm"))})
            if (error != 0) {
                ++failures;
                if (first == 0) first = error;
            }
    }
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    return std::to_string(failures) + " failures" + (first != 0 ? " (first " + errno_name(first) + ")" : "");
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
        if (op == "storm") {
            need(2);
            std::printf("storm: %s\n", storm(argv[i + 1], std::atol(argv[i + 2])).c_str());
            std::fflush(stdout);
            i += 3;
            continue;
        }
        if (op == "ioctls") {
            need(1);
            allowed_ioctls(argv[i + 1]);
            i += 2;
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
        else if (op == "tcp-connect" || op == "udp-send")
            error = to_loopback(op == "tcp-connect" ? SOCK_STREAM : SOCK_DGRAM, path);
        else if (op == "unix-connect" || op == "unix-send")
            error = to_path(op == "unix-connect" ? SOCK_STREAM : SOCK_DGRAM, path);
        else if (op == "own-path-socket")
            error = own_path_socket(path);
        else if (op == "lookup")
            error = lookup(path);
        else if (op == "socket") {
            // FAMILY:TYPE:PROTOCOL, numbers.
            int family = 0, type = 0, protocol = 0;
            std::sscanf(path, "%d:%d:%d", &family, &type, &protocol);
            const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
            error = check(fd);
            if (fd >= 0) ::close(fd);
        } else if (op == "unix-race")
            error = unix_race(path);
        else if (op == "limit") {
            const rlimit one{1, 1};
            error = check(::prlimit(static_cast<pid_t>(std::atol(path)), RLIMIT_CPU, &one, nullptr));
        } else if (op == "own-signal")
            error = own_signal();
        else if (op == "call")
            error = refused_call(path);
        else if (op == "generation")
            error = add_generation(path);
        else if (op == "encrypt")
            error = encrypt(path);
        else if (op == "clone-onto") {
            // FICLONE onto P opened for reading, from P itself.
            const int onto = ::open(path, O_RDONLY | O_CLOEXEC), from = ::open(path, O_RDONLY | O_CLOEXEC);
            error = onto < 0 || from < 0 ? errno : check(::ioctl(onto, FICLONE, from));
            for (int fd : {onto, from})
                if (fd >= 0) ::close(fd);
        }
        else if (op == "shm" || op == "msg" || op == "sem")
            error = system_v(op, path);
        else if (op == "mq") {
            const mqd_t mq = ::mq_open(path, O_WRONLY | O_NONBLOCK);
            error = mq == static_cast<mqd_t>(-1) ? errno : check(::mq_send(mq, "tool", 5, 0));
            if (mq != static_cast<mqd_t>(-1)) ::mq_close(mq);
        } else if (op == "own-ipc")
            error = own_ipc();
        else if (op == "own-mq")
            error = own_queue();
        else if (op == "leftover")
            error = check(::shmget(IPC_PRIVATE, 4096, 0600 | IPC_CREAT));
        else if (op == "add-key")
            error = check(::syscall(SYS_add_key, "user", "golden-tool", "x", 1, KEY_SPEC_USER_KEYRING));
        else if (op == "to-parent")
            error = check(::syscall(SYS_keyctl, KEYCTL_SESSION_TO_PARENT));
        else if (op == "renice" || op == "pin" || op == "sched" || op == "ioprio")
            error = process_op(op, path);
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
