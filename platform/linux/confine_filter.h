#pragma once
// Internal to confinement: the table of write-like system calls the tool is
// stopped at, and the seccomp program built from it. The table is the one
// source of truth: the filter notifies exactly its calls (opens only with
// write flags), and the listener reads each call's arguments by it.
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>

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
    inode_flags, // an ioctl of file_ioctls: flags such as append-only, immutable
};

// The ioctl commands that change a file's inode flags or extended flags,
// whatever its descriptor was opened for: Landlock does not cover them.
constexpr std::uint32_t file_ioctls[] = {FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS, FS_IOC_FSSETXATTR};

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

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t native_arch = 0; // paths are not named on this architecture
#endif

// Every notified call of this architecture.
const std::vector<Call>& calls();
// The table's entry for a call number, nullptr when it is not notified.
const Call* find_call(long nr);
// The report's words for a call: "open for writing", "remove folder", ...
// (`folder`: an unlinkat with AT_REMOVEDIR).
const char* words(Kind kind, bool folder);

// Sends every call of the table to the supervisor, opens only with write
// flags, ioctl only with a command of file_ioctls; lets everything else
// through, and calls of another architecture.
std::vector<sock_filter> build_filter();

// The seccomp system call itself (no libc wrapper); async-signal-safe.
long seccomp(unsigned operation, unsigned flags, void* args) noexcept;

} // namespace platform::confine
