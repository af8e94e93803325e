#pragma once
// Internal to confinement: the table of write-like system calls the tool is
// stopped at, and the seccomp program built from it. The table is the one
// source of truth: the filter notifies exactly its calls (opens only with
// write flags, ioctl only for the commands below), and the listener reads
// each call's arguments by it.
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <linux/fsverity.h>
#include <sys/ioctl.h>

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
// opened for reading, which Landlock does not see: notified (Kind::inode_flags).
// Compared on the command's low 32 bits, as the kernel takes it.
constexpr std::uint32_t file_ioctls[] = {
    FS_IOC_SETFLAGS,      // chattr: immutable, append-only, no-dump, ...
    FS_IOC32_SETFLAGS,
    FS_IOC_FSSETXATTR,    // the same flags and the project id, extent size
    FS_IOC_SETVERSION,    // the inode's generation number
    FS_IOC32_SETVERSION,
};

// ioctl commands refused on any descriptor (EPERM): pushing input into a
// terminal or taking one as its own (a tool runs in a session without one;
// as root TIOCSCTTY would take the user's), and changing or stopping a whole
// filesystem (no file of the home is ever what they act on).
constexpr std::uint32_t refused_ioctls[] = {
    TIOCSTI,                          // types into the terminal's input queue
    TIOCLINUX,                        // a virtual console's selection, pasted as input
    TIOCSCTTY,                        // makes a terminal the caller's controlling one
    // Their arguments point further into the tool's memory: not carried out.
    FS_IOC_ENABLE_VERITY,             // sealed read-only for good
    FS_IOC_SET_ENCRYPTION_POLICY,     // on an empty folder
    FS_IOC_SETFSLABEL,
    _IOW('f', 44, std::uint64_t),     // EXT4_IOC_SETFSUUID
    FIFREEZE,
    FITHAW,
    _IOR('X', 125, std::uint32_t),    // FS_IOC_SHUTDOWN (ext4, xfs, f2fs)
    _IO(0xAA, 0x00),                  // USERFAULTFD_IOC_NEW: see userfaultfd below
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

// Calls of another architecture (i386 through int $0x80, a 32-bit program),
// x32 calls, numbers above newest_known_call, io_uring and userfaultfd fail
// with ENOSYS; the refused ioctls, and prlimit64 setting another process's
// limits, with EPERM; the table's calls are sent to
// the supervisor (opens only with write flags, ioctl only for file_ioctls);
// everything else is let through, decided on the call's number alone, so
// that the kernel's cache of such answers skips the filter for it.
std::vector<sock_filter> build_filter();

// The seccomp system call itself (no libc wrapper); async-signal-safe.
long seccomp(unsigned operation, unsigned flags, void* args) noexcept;

} // namespace platform::confine
