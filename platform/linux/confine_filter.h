#pragma once
// Internal to confinement: the table of write-like system calls the tool is
// stopped at, and the seccomp program built from it. The table is the one
// source of truth: the filter notifies exactly its calls (opens only with
// write flags, ioctl only for the commands below), and the listener reads
// each call's arguments by it.
#include "platform/linux/confine.h"

#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/fiemap.h>
#include <linux/fscrypt.h>
#include <linux/fsverity.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <netinet/in.h>

namespace platform::confine {

// What a notified call does; the words name it in the report.
enum class Kind : unsigned char {
    open,       // open with write flags: writes, creates or truncates
    truncate,
    remove,
    remove_at,  // unlinkat: a file or, with AT_REMOVEDIR, a folder
    remove_dir,
    rename,
    make_dir,
    link,
    symlink,
    make_node,
    mode,
    owner,
    times,
    attributes,
    inode_flags, // an ioctl of file_ioctls on the descriptor `dir`
};

// One notified system call: where its arguments are (-1: none).
struct Call {
    long nr;
    Kind kind;
    signed char dir = -1;   // directory descriptor of the first path (none: the working folder)
    signed char path = -1;  // the first path; none: `dir` is the descriptor acted on
    signed char dir2 = -1;  // the second path (rename), its directory
    signed char path2 = -1;
    signed char flags = -1; // open flags, or AT_* flags
    bool open_flags_in_filter = false; // notified only when the flags ask to write
    bool nofollow = false;  // acts on a final link itself
    bool open_how = false;  // openat2: the flags are in a struct
};

// Open flags that make an open write-like.
constexpr std::uint32_t write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// ioctl commands that change a file through any descriptor of it, even one
// opened for reading, which Landlock does not see: notified (Kind::inode_flags)
// and carried out by the keeper beneath the roots. Compared on the command's
// low 32 bits, as the kernel takes it.
constexpr std::uint32_t file_ioctls[] = {
    FS_IOC_SETFLAGS,      // chattr: immutable, append-only, no-dump, ...
    FS_IOC32_SETFLAGS,
    FS_IOC_FSSETXATTR,    // the same flags and the project id, extent size
    FS_IOC_SETVERSION,    // the inode's generation number
    FS_IOC32_SETVERSION,
    _IOW('f', 4, long),   // EXT4_IOC_SETVERSION: ext4's own name for the same
};

// TCGETS2 (tcgetattr from glibc 2.42 on), whose struct termios2 (44 bytes)
// the C library's termios.h would clash with.
constexpr std::uint32_t tcgets2 = _IOC(_IOC_READ, 'T', 0x2A, 44);

// ioctl commands let through on any descriptor: what a command-line tool
// asks of its terminal, its descriptors and its files, and nothing that
// changes an object it did not open for writing. Every other command is
// refused (EPERM) and named by the listener.
constexpr std::uint32_t allowed_ioctls[] = {
    // Terminal queries: isatty, the size, the foreground group, the session.
    TCGETS, tcgets2, TIOCGWINSZ, TIOCGPGRP, TIOCGSID, TIOCGPTN, TIOCOUTQ,
    // Descriptors: bytes waiting, non-blocking and close-on-exec flags.
    FIONREAD, FIONBIO, FIOASYNC, FIOCLEX, FIONCLEX, FIOQSIZE,
    // Files: flags, attributes, version, extents, block size (reads only).
    FS_IOC_GETFLAGS, FS_IOC32_GETFLAGS, FS_IOC_FSGETXATTR, FS_IOC_GETVERSION, FS_IOC32_GETVERSION,
    FS_IOC_FIEMAP, FIGETBSZ,
    // Clones write their destination, the descriptor the call is made on,
    // which the kernel wants open for writing (else EBADF): only where a
    // write(2) on it could write as well. FIDEDUPERANGE is not here: the
    // kernel takes its destinations from memory and allows one opened for
    // reading to the file's owner.
    FICLONE, FICLONERANGE,
    // Sockets: what an interface is called, its address and flags, and
    // whether the mark is reached (reads only).
    SIOCGIFCONF, SIOCGIFNAME, SIOCGIFINDEX, SIOCGIFFLAGS, SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFBRDADDR,
    SIOCGIFHWADDR, SIOCGIFMTU, SIOCATMARK,
};

// The names of the ioctl commands a refusal may name; others are named by
// their number.
struct IoctlName {
    std::uint32_t command;
    const char* name;
};
constexpr IoctlName ioctl_names[] = {
    {TIOCSTI, "TIOCSTI"},                 // types into a terminal's input queue
    {TIOCLINUX, "TIOCLINUX"},             // a virtual console's selection, pasted as input
    {TIOCSCTTY, "TIOCSCTTY"},             // makes a terminal the caller's controlling one
    {TCSETS, "TCSETS"},
    {TCSETSW, "TCSETSW"},
    {TCSETSF, "TCSETSF"},
    {TIOCSWINSZ, "TIOCSWINSZ"},
    {TIOCSPGRP, "TIOCSPGRP"},
    {FS_IOC_ENABLE_VERITY, "FS_IOC_ENABLE_VERITY"}, // sealed read-only for good
    {FS_IOC_SET_ENCRYPTION_POLICY, "FS_IOC_SET_ENCRYPTION_POLICY"}, // on an empty folder
    {FS_IOC_SETFSLABEL, "FS_IOC_SETFSLABEL"},
    {_IOW('f', 44, std::uint64_t), "EXT4_IOC_SETFSUUID"},
    {FIFREEZE, "FIFREEZE"},
    {FITHAW, "FITHAW"},
    {FIDEDUPERANGE, "FIDEDUPERANGE"},
    {_IOR('X', 125, std::uint32_t), "FS_IOC_SHUTDOWN"},
    {_IOW('f', 4, int), "EXT4_IOC32_SETVERSION"},
    {_IO(0xAA, 0x00), "USERFAULTFD_IOC_NEW"},
};

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t native_arch = 0; // paths are not named on this architecture
#endif

// The newest system call this filter knows: mseal (462, Linux 6.10; x86_64
// and aarch64 number every call from 424 on alike). Every number above it
// fails with ENOSYS, as on a kernel without it, so that a call newer than
// the table cannot pass and libraries fall back as they do on older
// kernels: setxattrat..removexattrat (463-466) to setxattr and friends,
// file_setattr (469) to the ioctls above. x32 calls (bit 0x40000000) are
// above it too.
constexpr long newest_known_call = 462;

// Every notified call of this architecture.
const std::vector<Call>& calls();
// The table's entry for a call number, nullptr when it is not notified.
const Call* find_call(long nr);
// The report's words for a call: "open for writing", "remove folder", ...
// (`folder`: an unlinkat with AT_REMOVEDIR).
const char* words(Kind kind, bool folder);

// The calls let through to every confined tool (the filter's allow-list),
// and the System V IPC and POSIX message queue calls, let through only to
// a run in an IPC namespace of its own.
const std::vector<long>& allowed_calls();
const std::vector<long>& ipc_calls();
// A call's name, for a refusal ("shmget"); nullptr when this table has none.
const char* call_name(long nr);
// Where a call of the allow-list that acts on a process or group takes its
// pid (the filter lets through 0, the caller itself): its argument, -1 for
// calls that take none. The listener lets through a thread of the caller's
// own process and refuses every other.
int pid_argument(long nr);

// Calls of another architecture (i386 through int $0x80, a 32-bit program),
// x32 calls, numbers above newest_known_call, io_uring and userfaultfd fail
// with ENOSYS; the calls of allowed_calls() are let through (those acting
// on a process only for pid 0, prlimit64 too when it only reads, ioctl
// only for allowed_ioctls), with the IPC calls when own_ipc; the table's
// calls are sent to the supervisor (opens only with write flags); so is
// every other call, which the supervisor refuses and names. Calls are
// decided on their number alone where the arguments do not matter, so that
// the kernel's cache of such answers skips the filter for them.
//
// Unless the network is allowed: socket() passes for unix sockets, and for
// TCP over IPv4 and IPv6 only where Landlock refuses its connect and bind
// (tcp_by_landlock); every other family and type is notified (refused and
// named). connect, bind and listen are notified; sendto with an address or
// fast open, and sendmsg/sendmmsg with fast open, too.
// The type bits of socket()'s second argument, without its flags.
constexpr std::uint32_t socket_type_mask = 0xf;
// Socket calls the listener decides whenever the network is refused.
constexpr long socket_calls_notified[] = {SYS_connect, SYS_bind, SYS_listen};
std::vector<sock_filter> build_filter(bool own_ipc, Network network);

// The seccomp system call itself (no libc wrapper); async-signal-safe.
long seccomp(unsigned operation, unsigned flags, void* args) noexcept;

} // namespace platform::confine
