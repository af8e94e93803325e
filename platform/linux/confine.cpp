// Confining a tool run's writes: Landlock refuses, seccomp user notification
// names. See confine.h for the order of calls.
#include "platform/linux/confine.h"

#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <climits>
#endif

namespace platform::confine {

namespace {

// Bounds the memory Watch::record may use for its keys. Once the set is full, further refusals are
// still named or counted, but no longer remembered.
constexpr std::size_t max_seen = 4096; // distinct refusals remembered, to name each once

} // namespace

// No refusals give an empty string, so a caller can tell a clean run by the text alone. Named
// refusals come first, then the count of those that were not kept by name.
std::string describe(const Refusals& refusals) {
    if (refusals.empty()) return {};
    std::string text = "the tool tried to write outside its home: ";
    for (std::size_t i = 0; i < refusals.named.size(); ++i) {
        // The last separator is " and " only when no count follows. Two named and more = 0 read "A
        // (...) and B (...)"; with more = 3 they read "A (...), B (...) and 3 more".
        if (i > 0) text += i + 1 == refusals.named.size() && refusals.more == 0 ? " and " : ", ";
        text += refusals.named[i].path + " (" + refusals.named[i].what + ", refused)";
    }
    if (refusals.more > 0) {
        if (!refusals.named.empty()) text += " and ";
        // With max_named 0 nothing is named, and the sentence ends in "3 paths" instead of "3
        // more".
        text += std::to_string(refusals.more) + (refusals.named.empty() ? " paths" : " more");
    }
    return text;
}

// Passes a copy of fd to the process at the other end of a Unix socket; the sender's own
// descriptor stays open and is still the sender's to close. Returns false with errno set when the
// send fails.
bool send_descriptor(int socket, int fd) noexcept {
    char byte = 0;
    // One byte of ordinary data must go along: on a stream socket control data is not delivered
    // without any, and the receiver takes zero bytes for a closed peer.
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    // Copied bytewise because CMSG_DATA promises no alignment for an int.
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE would end the process.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == 1) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

// Counterpart of send_descriptor. The caller owns the descriptor returned. On -1, errno tells the
// cases apart: 0 when the peer closed without sending, EBADMSG when a byte came without a
// descriptor, otherwise the error of recvmsg.
int receive_descriptor(int socket) noexcept {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    for (;;) {
        int flags = 0;
#if defined(MSG_CMSG_CLOEXEC)
        // Sets close-on-exec in the same step as the receipt, so a child started by another thread
        // at that moment cannot inherit the descriptor.
        flags |= MSG_CMSG_CLOEXEC;
#endif
        const ssize_t got = ::recvmsg(socket, &message, flags);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = 0;
            return -1;
        }
        break;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
#if !defined(MSG_CMSG_CLOEXEC)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
            return fd;
        }
    }
    errno = EBADMSG;
    return -1;
}

// The probe forks a child, so it runs once and its answer is kept for the life of the process. The
// static's initialisation makes a concurrent first call wait for the result.
const Support& support() {
    static const Support probed = probe();
    return probed;
}

// Lists just the devices that exist here, since a minimal container may lack some, such as
// /dev/tty.
std::vector<std::string> device_files() {
    std::vector<std::string> files;
    for (const char* name : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"}) {
        struct stat info{};
        if (::stat(name, &info) == 0) files.emplace_back(name);
    }
    return files;
}

#if defined(__linux__)

namespace {

// Newer than some installed headers.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef SYS_fchmodat2
#if defined(__x86_64__) || defined(__aarch64__)
// The number is the same on both architectures, and they are the two that native_arch knows.
#define SYS_fchmodat2 452
#endif
#endif

std::string os_error(int code) { return Error::from_os(code).what(); }

// Below ABI 2 a rename or link between two folders is always refused, even
// inside the home: a tool that does that would fail for no fault of its own.
constexpr int min_abi = 2;

// These four wrappers go through syscall() by number, so they need no C library support; like it,
// they return -1 and set errno on failure.
long landlock_create_ruleset(const landlock_ruleset_attr* attr, std::size_t size, std::uint32_t flags) {
    return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}
long landlock_add_rule(int ruleset, landlock_rule_type type, const void* attr, std::uint32_t flags) {
    return ::syscall(SYS_landlock_add_rule, ruleset, type, attr, flags);
}
long landlock_restrict_self(int ruleset, std::uint32_t flags) {
    return ::syscall(SYS_landlock_restrict_self, ruleset, flags);
}
long seccomp(unsigned operation, unsigned flags, void* args) {
    return ::syscall(SYS_seccomp, operation, flags, args);
}

// Every write-like right the ABI knows; reading and executing stay allowed.
std::uint64_t handled_rights(int abi) {
    // A right that is handled is denied everywhere unless a rule grants it. The set must fit the
    // kernel's ABI, because landlock_create_ruleset fails with EINVAL on a bit it does not know.
    // ABI 3, for example, gets REFER and TRUNCATE but not IOCTL_DEV.
    std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                           LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    // Covers moving or linking a file into another folder. Handling it lets a rule grant such
    // moves inside the home.
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t file_rights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// ---- The kernel-side filter --------------------------------------------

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
    // This kind and the three after it have no Landlock right, so Watch::handle_one has to refuse
    // them itself; the earlier kinds are left to the kernel, apart from truncation below ABI 3.
    mode,
    owner,
    times,
    attributes,
};

// One notified system call: where its arguments are (-1: none).
struct Call {
    // The numbers in the fields below are argument positions from 0 to 5, as in seccomp_data.args,
    // not values.
    long nr;
    Kind kind;
    signed char dir = -1;   // directory descriptor of the first path (none: the working folder)
    signed char path = -1;  // the first path; none: `dir` is the descriptor acted on
    signed char dir2 = -1;  // the second path (rename), its directory
    signed char path2 = -1;
    signed char flags = -1; // open flags, or AT_* flags
    // Set for calls whose flags are a plain argument, which build_filter can test in the kernel.
    // Ordinary opens for reading then never wait for the supervisor.
    bool open_flags_in_filter = false; // notified only when the flags ask to write
    bool nofollow = false;  // acts on a final link itself
    // A seccomp filter sees the argument values but cannot follow a pointer, so such a call is
    // always notified and handle_one reads the flags from the tool's memory.
    bool open_how = false;  // openat2: the flags are in a struct
};

// Open flags that make an open write-like.
constexpr std::uint32_t write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// The one table behind both sides: build_filter decides from it what is notified, and find_call
// gives handle_one the argument positions for the same call. The table is never changed after it
// is built, so pointers into it stay valid. Entries are conditional because newer architectures
// lack the older calls.
const std::vector<Call>& calls() {
    static const std::vector<Call> table = [] {
        std::vector<Call> t;
        auto add = [&](Call c) { t.push_back(c); };
#if defined(SYS_open)
        add({.nr = SYS_open, .kind = Kind::open, .path = 0, .flags = 1, .open_flags_in_filter = true});
#endif
        add({.nr = SYS_openat, .kind = Kind::open, .dir = 0, .path = 1, .flags = 2, .open_flags_in_filter = true});
#if defined(SYS_creat)
        // creat has no flags argument and always writes, so it is notified without a test;
        // handle_one supplies the flags it implies.
        add({.nr = SYS_creat, .kind = Kind::open, .path = 0});
#endif
#if defined(SYS_openat2)
        add({.nr = SYS_openat2, .kind = Kind::open, .dir = 0, .path = 1, .flags = 2, .open_how = true});
#endif
#if defined(SYS_truncate)
        add({.nr = SYS_truncate, .kind = Kind::truncate, .path = 0});
#endif
#if defined(SYS_unlink)
        add({.nr = SYS_unlink, .kind = Kind::remove, .path = 0, .nofollow = true});
#endif
        add({.nr = SYS_unlinkat, .kind = Kind::remove_at, .dir = 0, .path = 1, .flags = 2, .nofollow = true});
#if defined(SYS_rmdir)
        add({.nr = SYS_rmdir, .kind = Kind::remove_dir, .path = 0, .nofollow = true});
#endif
#if defined(SYS_rename)
        // Both names are followed, because a rename changes the folder it takes from and the
        // folder it puts into.
        add({.nr = SYS_rename, .kind = Kind::rename, .path = 0, .path2 = 1, .nofollow = true});
#endif
#if defined(SYS_renameat)
        add({.nr = SYS_renameat, .kind = Kind::rename, .dir = 0, .path = 1, .dir2 = 2, .path2 = 3, .nofollow = true});
#endif
        add({.nr = SYS_renameat2, .kind = Kind::rename, .dir = 0, .path = 1, .dir2 = 2, .path2 = 3, .nofollow = true});
#if defined(SYS_mkdir)
        add({.nr = SYS_mkdir, .kind = Kind::make_dir, .path = 0, .nofollow = true});
#endif
        add({.nr = SYS_mkdirat, .kind = Kind::make_dir, .dir = 0, .path = 1, .nofollow = true});
#if defined(SYS_link)
        // Argument 1 is the new name, the place where an entry appears; the existing file in
        // argument 0 is not judged.
        add({.nr = SYS_link, .kind = Kind::link, .path = 1, .nofollow = true});
#endif
        add({.nr = SYS_linkat, .kind = Kind::link, .dir = 2, .path = 3, .nofollow = true});
#if defined(SYS_symlink)
        add({.nr = SYS_symlink, .kind = Kind::symlink, .path = 1, .nofollow = true});
#endif
        // The order differs from linkat: argument 0 is the link's text, which is not looked up, 1
        // the folder's descriptor and 2 the new name.
        add({.nr = SYS_symlinkat, .kind = Kind::symlink, .dir = 1, .path = 2, .nofollow = true});
#if defined(SYS_mknod)
        add({.nr = SYS_mknod, .kind = Kind::make_node, .path = 0, .nofollow = true});
#endif
        add({.nr = SYS_mknodat, .kind = Kind::make_node, .dir = 0, .path = 1, .nofollow = true});
#if defined(SYS_chmod)
        add({.nr = SYS_chmod, .kind = Kind::mode, .path = 0});
#endif
        // With dir set and no path, the descriptor itself is what the call acts on.
        add({.nr = SYS_fchmod, .kind = Kind::mode, .dir = 0});
        // The system call takes no flags, whatever the C library function of that name accepts;
        // fchmodat2 below is the one with flags, in argument 3.
        add({.nr = SYS_fchmodat, .kind = Kind::mode, .dir = 0, .path = 1});
#if defined(SYS_fchmodat2)
        add({.nr = SYS_fchmodat2, .kind = Kind::mode, .dir = 0, .path = 1, .flags = 3});
#endif
#if defined(SYS_chown)
        add({.nr = SYS_chown, .kind = Kind::owner, .path = 0});
#endif
#if defined(SYS_lchown)
        add({.nr = SYS_lchown, .kind = Kind::owner, .path = 0, .nofollow = true});
#endif
        add({.nr = SYS_fchown, .kind = Kind::owner, .dir = 0});
        add({.nr = SYS_fchownat, .kind = Kind::owner, .dir = 0, .path = 1, .flags = 4});
#if defined(SYS_utime)
        add({.nr = SYS_utime, .kind = Kind::times, .path = 0});
#endif
#if defined(SYS_utimes)
        add({.nr = SYS_utimes, .kind = Kind::times, .path = 0});
#endif
#if defined(SYS_futimesat)
        add({.nr = SYS_futimesat, .kind = Kind::times, .dir = 0, .path = 1});
#endif
        add({.nr = SYS_utimensat, .kind = Kind::times, .dir = 0, .path = 1, .flags = 3});
        add({.nr = SYS_setxattr, .kind = Kind::attributes, .path = 0});
        add({.nr = SYS_lsetxattr, .kind = Kind::attributes, .path = 0, .nofollow = true});
        add({.nr = SYS_fsetxattr, .kind = Kind::attributes, .dir = 0});
        add({.nr = SYS_removexattr, .kind = Kind::attributes, .path = 0});
        add({.nr = SYS_lremovexattr, .kind = Kind::attributes, .path = 0, .nofollow = true});
        add({.nr = SYS_fremovexattr, .kind = Kind::attributes, .dir = 0});
        return t;
    }();
    return table;
}

const Call* find_call(long nr) {
    for (const Call& call : calls())
        if (call.nr == nr) return &call;
    return nullptr;
}

#if defined(__x86_64__)
// Call numbers mean different calls on different architectures, so both the filter and handle_one
// compare this before they look at a number.
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
// With 0 probe_in_child reports step 3, so names_paths stays unset and Plan::prepare builds no
// filter.
constexpr std::uint32_t native_arch = 0; // paths are not named on this architecture
#endif

// The offset of an argument's low 32 bits in struct seccomp_data.
constexpr std::uint32_t arg_low(int index) {
    // A filter loads 32-bit words while arguments are 64 bits wide. args starts at byte 16, so
    // argument 1 is read at 16 + 8 = 24 on a little-endian machine and at 28 on a big-endian one.
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index +
                                      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

// Sends every call of the table to the supervisor, opens only with write
// flags; lets everything else through, and calls of another architecture
// (a 32-bit tool's are refused by Landlock all the same, only not named).
std::vector<sock_filter> build_filter() {
    // The program is laid out as prefix, one comparison per call, a jump to allow, a pair of flag
    // instructions per by_flags call, then the two returns. Targets are computed before any
    // instruction is added, so an instruction inserted anywhere must also be counted in these
    // sums.
    std::vector<sock_filter> code;
    std::vector<const Call*> always;
    std::vector<const Call*> by_flags;
    for (const Call& call : calls()) (call.open_flags_in_filter ? by_flags : always).push_back(&call);
    const std::size_t prefix = 3
#if defined(__x86_64__)
                               + 1
#endif
        ;
    // The last 1 is the unconditional jump that ends the comparisons. On x86-64 with every call of
    // the table defined there are 35 always and 2 by_flags calls: checks = 4 + 35 + 2 + 1 = 42,
    // allow = 42 + 4 = 46, notify = 47.
    const std::size_t checks = prefix + always.size() + by_flags.size() + 1;
    const std::size_t allow = checks + 2 * by_flags.size();
    const std::size_t notify = allow + 1;
    // Jumps count from the following instruction, and code.size() is the index of the one being
    // added. From index 1 to allow at 46 that is 46 - 1 - 1 = 44. The distance of a conditional
    // jump is a single byte, so the table must keep every target within 255 instructions.
    auto jump = [&](std::size_t target) { return static_cast<unsigned char>(target - code.size() - 1); };
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, jump(allow)));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // x32 calls share the architecture and carry this bit.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, jump(allow), 0));
#endif
    for (const Call* call : always)
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call->nr), jump(notify), 0));
    for (std::size_t i = 0; i < by_flags.size(); ++i)
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(by_flags[i]->nr),
                                jump(checks + 2 * i), 0));
    // Reached when no number matched. Without it, control would run on into the flag test of the
    // first open call.
    code.push_back(BPF_STMT(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(allow - code.size() - 1)));
    for (const Call* call : by_flags) {
        // The load replaces the call number in the accumulator, which is no longer needed here.
        // JSET succeeds if any bit of write_flags is set: O_RDONLY | O_CLOEXEC is let through,
        // O_RDONLY | O_TRUNC is notified.
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(call->flags)));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, jump(notify), jump(allow)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The calling thread is held in the kernel until the supervisor answers through the listener.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    return code;
}

// ---- The probe ------------------------------------------------------------

struct ProbeReport {
    // Step 1 also covers a failure of the probe's own pipe, fork or read, so that probe() then
    // claims no confinement.
    int step = 0; // 0: all worked, 1: no_new_privs, 2: Landlock, 3: seccomp
    int error = 0;
};

// Tries it all in a child: the caller stays unconfined.
ProbeReport probe_in_child(int ruleset) {
    // Neither Landlock nor a seccomp filter can be taken off again, hence the forked child. It
    // reports over a close-on-exec pipe that other programs started meanwhile do not inherit.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {1, errno};
    // A single instruction that allows everything is enough: the question is only whether the
    // kernel grants a listener.
    sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow_all};
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {1, error};
    }
    if (child == 0) {
        ProbeReport result;
        // no_new_privs comes first because an unprivileged process may install neither a Landlock
        // ruleset nor a filter without it. The chain stops at the first failure, so step names the
        // earliest obstacle.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            result = {1, errno};
        else if (landlock_restrict_self(ruleset, 0) != 0)
            result = {2, errno};
        else if (native_arch == 0)
            result = {3, ENOSYS};
        else if (const long fd = seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program); fd < 0)
            result = {3, errno};
        // The struct is far below PIPE_BUF, so it arrives whole or not at all. The child leaves by
        // _exit, which neither runs the parent's exit handlers nor flushes its copied output
        // buffers.
        [[maybe_unused]] const ssize_t written = ::write(report[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent has closed its write end, so if the child dies without reporting, read returns 0
    // instead of waiting forever, and the result becomes step 1 with EIO.
    ProbeReport result{1, EIO};
    ssize_t got;
    do got = ::read(report[0], &result, sizeof result);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof result)) result = {1, got < 0 ? errno : EIO};
    ::close(report[0]);
    int status = 0;
    // Reaps the child so that it does not stay behind as a zombie; its exit status is not used, as
    // the pipe has told everything.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// ---- Paths ------------------------------------------------------------------

bool is_beneath(std::string_view path, std::string_view folder) {
    // Compares whole components: with folder "/home/a", the paths "/home/a" and "/home/a/x" are
    // beneath it and "/home/ab" is not. Both must be absolute and free of links, and the folder
    // without a trailing slash; "/" is special because it ends in one.
    if (folder == "/") return true;
    return path.size() >= folder.size() && path.substr(0, folder.size()) == folder &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and "/" give "/".
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::optional<std::string> read_link(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    // readlink cuts a long target silently and adds no NUL, so a result that fills the buffer may
    // be incomplete and is given up.
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// The file a descriptor of the process names: nullopt for an object with no
// path (a pipe, a socket) or a process that is gone.
std::optional<std::string> descriptor_path(pid_t pid, int fd) {
    std::string link = "/proc/" + std::to_string(pid);
    // For AT_FDCWD the process's working folder stands in for a descriptor, which makes relative
    // names resolve from where the tool is.
    link += fd == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(fd);
    auto target = read_link(link);
    // Objects without a path show up as text such as "pipe:[123]", which does not start with a
    // slash.
    if (!target || target->empty() || target->front() != '/') return std::nullopt;
    return target;
}

// Resolves every link of an absolute path as the process would see it
// ("/proc/self" is its own); the last component's only when `follow`.
// nullopt when the path cannot lead to a file with a name (a pipe behind
// /dev/stdout), runs into too many links, or a folder on the way is missing.
std::optional<std::string> resolve(const std::string& path, bool follow, pid_t pid) {
    // Walks one component at a time, and a link's target is pushed on top of what remains. For
    // "/a/link/x" with link pointing to "../b", the stack becomes "..", "b", "x"; from "/a" that
    // leads to "/", "/b" and finally "/b/x".
    std::vector<std::string> pending; // components still to walk, last first
    auto push = [&](std::string_view text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            if (end > start) parts.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        // Pushed in reverse so that pending.back() is the next component to walk. Empty parts from
        // doubled or trailing slashes were dropped above.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
    };
    push(path);
    std::string current = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (part == ".") continue;
        if (part == "..") {
            // Cutting the text is right here because current holds no unresolved links; doing it
            // on the original path could end in the wrong folder.
            current = parent_of(current);
            continue;
        }
        std::string next = current == "/" ? "/" + part : current + "/" + part;
        // Looked up from this process, /proc/self would lead to the supervisor, so the tool's own
        // entry is put in its place before any lstat.
        if (next == "/proc/self") {
            current = "/proc/" + std::to_string(pid);
            continue;
        }
        if (next == "/proc/thread-self") {
            current = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
            continue;
        }
        // The link itself is the object, as for unlink or lchown, so it is returned unread even if
        // it leads elsewhere.
        if (last && !follow) return next;
        struct stat info{};
        if (::lstat(next.c_str(), &info) != 0) {
            // A missing last component is a valid answer, since the call may be about to create
            // it. One missing earlier makes the call fail in the kernel anyway.
            if (last && errno == ENOENT) return next;
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) {
            current = std::move(next);
            continue;
        }
        // Linux also gives up after 40 links, with ELOOP; the limit ends the walk when links form
        // a circle.
        if (++links > 40) return std::nullopt;
        const auto target = read_link(next);
        if (!target || target->empty()) return std::nullopt;
        if (target->front() != '/') {
            // "pipe:[123]" and the like behind /proc/PID/fd: no file there.
            if (next.starts_with("/proc/") && target->find('/') == std::string::npos &&
                target->find(":[") != std::string::npos)
                return std::nullopt;
        } else {
            // An absolute target starts again at the root; a relative one goes on from current,
            // the folder that holds the link.
            current = "/";
        }
        push(*target);
    }
    // Reached when the last component was not a link, or when the path ended in "." or "..".
    return current;
}

// Uses lstat, so a dangling link counts as present, just as the kernel sees a taken name when
// something is to be created there.
bool exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// ---- Reading the tool's memory --------------------------------------------

bool read_memory(pid_t pid, std::uint64_t address, void* buffer, std::size_t size) {
    // All or nothing: a partial read counts as failure, so callers never work on a half-filled
    // buffer.
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) return true;
    // Falls back to /proc/PID/mem only where the kernel lacks process_vm_readv. Other errors, such
    // as a bad address or a process that has ended, are final.
    if (got >= 0 || errno != ENOSYS) return false;
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t read = ::pread(fd, buffer, size, static_cast<off_t>(address));
    ::close(fd);
    return read == static_cast<ssize_t>(size);
}

// A NUL-terminated string of at most PATH_MAX bytes, read a page at a time
// so that the end of a mapping right after it is no error.
std::optional<std::string> read_string(pid_t pid, std::uint64_t address) {
    if (address == 0) return std::nullopt;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::string text;
    char chunk[4096];
    while (text.size() < PATH_MAX) {
        // Reads up to the end of the current page. With 4096-byte pages and an address 16 bytes
        // before a boundary, the first read takes 16 bytes and later ones whole pages; a system
        // with larger pages is read in pieces of 4096.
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
    // No NUL within PATH_MAX bytes: the kernel refuses such a path itself, so there is nothing to
    // name.
    return std::nullopt;
}

// `folder` matters for remove_at alone, where the flags decide between file and folder. The
// results are string literals, so the pointer remains valid however long a refusal is kept.
const char* words(Kind kind, bool folder) {
    switch (kind) {
    case Kind::open: return "open for writing";
    case Kind::truncate: return "truncate";
    case Kind::remove: return "remove";
    case Kind::remove_at: return folder ? "remove folder" : "remove";
    case Kind::remove_dir: return "remove folder";
    case Kind::rename: return "rename";
    case Kind::make_dir: return "make folder";
    case Kind::link: return "link";
    case Kind::symlink: return "make symbolic link";
    case Kind::make_node: return "make special file";
    case Kind::mode: return "change mode";
    case Kind::owner: return "change owner";
    case Kind::times: return "change times";
    case Kind::attributes: return "change attributes";
    }
    return "write";
}

} // namespace

// Asks in stages: the ABI number, a trial ruleset, then real use in a child. A return before
// landlock_abi is set means that writes cannot be refused, with the reason in words; a failure of
// seccomp alone still leaves refusal available.
Support probe() {
    Support result;
    // With this flag and no attributes the call returns the ABI version, not a descriptor, so
    // there is nothing to close.
    const long abi = landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) {
        const int error = errno;
        result.reason = "writes outside the home cannot be refused here: ";
        if (error == ENOSYS)
            result.reason += "this kernel has no Landlock";
        else if (error == EOPNOTSUPP)
            result.reason += "Landlock is turned off in this kernel (not in its lsm= list)";
        else
            result.reason += "Landlock is refused (" + os_error(error) + ")";
        return result;
    }
    if (abi < min_abi) {
        result.reason = "writes outside the home cannot be refused here: Landlock ABI " + std::to_string(abi) +
                        " is too old (2 or later is needed, Linux 5.19)";
        return result;
    }
    // One right is enough for the trial; the ruleset has no rules and is enforced in the child
    // only.
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE;
    const long ruleset = landlock_create_ruleset(&attr, sizeof attr, 0);
    if (ruleset < 0) {
        result.reason = "writes outside the home cannot be refused here: Landlock is refused (" +
                        os_error(errno) + ")";
        return result;
    }
    const ProbeReport tried = probe_in_child(static_cast<int>(ruleset));
    ::close(static_cast<int>(ruleset));
    if (tried.step == 1 || tried.step == 2) {
        result.reason = std::string("writes outside the home cannot be refused here: ") +
                        (tried.step == 1 ? "no_new_privs is refused (" : "Landlock is refused (") +
                        os_error(tried.error) + ")";
        return result;
    }
    // Set before step 3 is looked at, because Landlock works without notifications. What is lost
    // then are the paths and the refusals that handle_one gives itself, which the reason below
    // says.
    result.landlock_abi = static_cast<int>(abi);
    if (tried.step == 3) {
        result.reason = "writes outside the home are refused but not named here: seccomp user notification is "
                        "refused (" +
                        os_error(tried.error) +
                        "); changes of mode, owner and times outside it are not refused";
        return result;
    }
    result.names_paths = true;
    return result;
}

// program points into the buffer of code. Both live behind native_, so moving a Plan leaves their
// addresses unchanged and the pointer valid.
struct Plan::Native {
    std::vector<sock_filter> code;
    sock_fprog program{};
};

Plan::Plan() = default;
// The source is left with -1, so exactly one of the two destructors closes the ruleset.
Plan::Plan(Plan&& other) noexcept
    : ruleset_(std::exchange(other.ruleset_, -1)), abi_(other.abi_), folders_(std::move(other.folders_)),
      files_(std::move(other.files_)), native_(std::move(other.native_)) {}
Plan& Plan::operator=(Plan&& other) noexcept {
    // Without this test a self-assignment would close the ruleset and then keep -1.
    if (this != &other) {
        if (ruleset_ >= 0) ::close(ruleset_);
        ruleset_ = std::exchange(other.ruleset_, -1);
        abi_ = other.abi_;
        folders_ = std::move(other.folders_);
        files_ = std::move(other.files_);
        native_ = std::move(other.native_);
    }
    return *this;
}
Plan::~Plan() {
    if (ruleset_ >= 0) ::close(ruleset_);
}
bool Plan::names_paths() const noexcept { return native_ != nullptr; }

// Does all that may allocate or throw ahead of time, so that apply_in_child has only system calls
// left. Throws platform::Error when writes cannot be refused here or a folder cannot be opened; a
// Plan that is returned always holds a ruleset.
Plan Plan::prepare(const Roots& roots, bool name_paths) {
    const Support& here = support();
    if (!here.refuses()) throw Error::custom(here.reason);
    Plan plan;
    plan.abi_ = here.landlock_abi;
    const std::uint64_t handled = handled_rights(plan.abi_);
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const long ruleset = landlock_create_ruleset(&attr, sizeof attr, 0);
    if (ruleset < 0) throw Error::from_os(errno);
    // Owned by the plan from here on, so a throw from one of the rules below closes it.
    plan.ruleset_ = static_cast<int>(ruleset);
    auto allow = [&](const std::string& path, bool folder) {
        // O_PATH gives a handle for the rule without opening the object itself: no read permission
        // is needed and no device is touched. O_DIRECTORY makes a folder root that is really a
        // file an error.
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
        if (fd < 0) {
            // Saved at once, since building the message below may change errno.
            const int error = errno;
            if (!folder) return; // a device this system lacks
            throw Error(error, path + ": " + os_error(error));
        }
        landlock_path_beneath_attr rule{};
        // The kernel answers EINVAL to a rule on a file that carries folder rights such as
        // MAKE_REG, hence the mask. Masking with handled also drops rights this ABI does not know.
        rule.allowed_access = folder ? handled : handled & file_rights;
        rule.parent_fd = fd;
        const long added = landlock_add_rule(plan.ruleset_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        const int error = errno;
        ::close(fd);
        if (added != 0) throw Error(error, path + ": " + os_error(error));
        // handle_one compares against resolved paths, so the roots are kept with their links
        // resolved too; a home reached through a link would otherwise look like a place outside
        // itself.
        char* real = ::realpath(path.c_str(), nullptr);
        (folder ? plan.folders_ : plan.files_).emplace_back(real != nullptr ? real : path);
        std::free(real);
    };
    for (const std::string& folder : roots.folders) allow(folder, true);
    for (const std::string& file : roots.files) allow(file, false);
    if (here.names_paths && name_paths) {
        plan.native_ = std::make_unique<Native>();
        plan.native_->code = build_filter();
        plan.native_->program.len = static_cast<unsigned short>(plan.native_->code.size());
        // Taken after the code is complete, because adding instructions could move the buffer.
        plan.native_->program.filter = plan.native_->code.data();
    }
    return plan;
}

// Confines the calling process for good, along with whatever it starts or executes afterwards. It
// makes system calls only and allocates nothing, so it can run between fork and exec; failures
// come back as errno and the name of the step.
ChildResult apply_in_child(const Plan& plan) noexcept {
    ChildResult result;
    // Must precede the other two steps, which an unprivileged process is refused without it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        result.error = errno;
        result.step = "prctl(PR_SET_NO_NEW_PRIVS)";
        return result;
    }
    if (landlock_restrict_self(plan.ruleset_, 0) != 0) {
        result.error = errno;
        result.step = "landlock_restrict_self";
        return result;
    }
    if (plan.native_ != nullptr) {
        // Comes last because from here on each call of the table waits until someone serves the
        // listener. sendmsg is not in the table, so the child can still hand the descriptor over
        // with send_descriptor.
        const long fd = seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &plan.native_->program);
        if (fd < 0) {
            result.error = errno;
            result.step = "seccomp";
            return result;
        }
        result.listener = static_cast<int>(fd);
    }
    return result;
}

struct Watch::Seen {
    std::unordered_set<std::string> keys;
};

// Takes over the listener, which the destructor closes. At most max_named refusals are kept by
// name; the rest are counted.
Watch::Watch(int listener, const Plan& plan, std::size_t max_named)
    : listener_(listener), abi_(plan.landlock_abi()), folders_(plan.folders()), files_(plan.files()),
      max_named_(max_named), seen_(std::make_unique<Seen>()) {
    seccomp_notif_sizes sizes{};
    std::size_t request = sizeof(seccomp_notif);
    std::size_t response = sizeof(seccomp_notif_resp);
    // The running kernel's structs may be larger than those of the headers, and it copies by its
    // own sizes. The buffers take the larger of the two; if the question fails, the header's sizes
    // remain.
    if (seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
        request = std::max<std::size_t>(request, sizes.seccomp_notif);
        response = std::max<std::size_t>(response, sizes.seccomp_notif_resp);
    }
    request_.resize(request);
    response_.resize(response);
}

Watch::~Watch() {
    // Once the listener is closed, calls still waiting and later notified ones fail in the tool
    // with ENOSYS, so the Watch should outlive the run.
    if (listener_ >= 0) ::close(listener_);
}

void Watch::record(std::string path, const char* what) {
    // A NUL can occur in neither part, so the key is unambiguous. The action is part of it:
    // removing a file and renaming it are two refusals, while a second removal is dropped.
    std::string key = std::string(what) + '\0' + path;
    if (seen_->keys.count(key) != 0) return;
    if (seen_->keys.size() < max_seen) seen_->keys.insert(std::move(key));
    if (refusals_.named.size() < max_named_)
        refusals_.named.push_back(Refusal{std::move(path), what});
    else
        ++refusals_.more;
}

// Answers everything that is waiting and returns without blocking, so it fits into a caller's poll
// loop. A listener that reports only a hang-up, with all confined processes gone, also ends it.
void Watch::drain() noexcept {
    for (;;) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return;
        handle_one();
    }
}

void Watch::handle_one() noexcept {
    // Only a pending notification: receiving would otherwise wait for one.
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return;
    // The kernel rejects a receive buffer that is not zeroed, and this one still holds the
    // previous notification.
    std::fill(request_.begin(), request_.end(), 0);
    auto* notice = reinterpret_cast<seccomp_notif*>(request_.data());
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, notice) != 0) return; // ENOENT: the caller died meanwhile
    const seccomp_notif request = *notice;
    const pid_t pid = static_cast<pid_t>(request.pid);
    const auto arg = [&](int index) { return request.data.args[index]; };
    // Descriptors and flags use the low 32 bits, and the upper half may hold anything. 0xffffff9c
    // becomes -100, which is AT_FDCWD.
    const auto arg_int = [&](int index) { return static_cast<int>(static_cast<std::uint32_t>(arg(index))); };

    // What the call would change, read while the caller waits.
    struct Target {
        std::string path;  // absolute, not yet resolved
        bool descriptor;   // the descriptor itself, not a name in a folder
        bool second;       // a rename's new name
    };
    std::vector<Target> targets;
    std::uint64_t open_flags = 0;
    // A null call is judged no further and simply told to continue below; it must still be
    // answered, or its thread would wait forever.
    const Call* call = request.data.arch == native_arch ? find_call(request.data.nr) : nullptr;
    bool answered_by_kernel = true;
    int refusal_error = 0;
    // The path and action of the first target found outside the roots; empty means that there is
    // no refusal to report.
    std::optional<std::pair<std::string, const char*>> outside;
    try {
        if (call != nullptr) {
            // Turns a pair of arguments into an absolute path or a descriptor's own path. An
            // absolute name ignores the directory, a relative one is joined to it: a descriptor
            // for "/t" and the name "x" give "/t/x". What cannot be read adds no target, and the
            // decision stays with the kernel.
            auto target_of = [&](signed char dir_arg, signed char path_arg, bool empty_is_descriptor, bool second) {
                const int dir = dir_arg < 0 ? AT_FDCWD : arg_int(dir_arg);
                std::optional<std::string> name;
                if (path_arg >= 0) {
                    name = read_string(pid, arg(path_arg));
                    if (!name && !(empty_is_descriptor && arg(path_arg) == 0)) return;
                }
                if (name && !name->empty() && name->front() == '/') {
                    targets.push_back({*name, false, second});
                    return;
                }
                const auto base = descriptor_path(pid, dir);
                if (!base) return;
                if (!name || name->empty()) {
                    if (empty_is_descriptor || path_arg < 0) targets.push_back({*base, true, second});
                    return;
                }
                targets.push_back({*base + "/" + *name, false, second});
            };
            const bool at_empty = call->flags >= 0 && (arg_int(call->flags) & AT_EMPTY_PATH) != 0;
            // A null path in utimensat or futimesat means the descriptor itself, which is how
            // futimens works, so the times calls accept it.
            target_of(call->dir, call->path, call->kind == Kind::times || at_empty, false);
            if (call->path2 >= 0) target_of(call->dir2, call->path2, false, true);
            if (call->open_how) {
                // The flags are the first 64-bit field of struct open_how, and argument 3 is the
                // size the tool gave for it. If the field is not covered or not readable, nothing
                // is judged.
                if (arg(3) >= sizeof(std::uint64_t)) {
                    if (!read_memory(pid, arg(2), &open_flags, sizeof open_flags)) targets.clear();
                } else {
                    targets.clear();
                }
            } else if (call->kind == Kind::open) {
                // creat has no flags to read, so it gets the ones it is defined to stand for.
                open_flags = call->flags >= 0 ? static_cast<std::uint32_t>(arg_int(call->flags))
                                              : static_cast<std::uint64_t>(O_CREAT | O_WRONLY | O_TRUNC);
            }
        }
    } catch (...) {
        targets.clear();
    }
    // Whatever was read belongs to the caller only if it still waits.
    const bool valid = ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0;
    if (valid && call != nullptr) {
        try {
            // Stops at the first target outside: a rename with both names outside is reported
            // once, under its old name.
            for (std::size_t i = 0; i < targets.size() && !outside; ++i) {
                const Target& target = targets[i];
                // Open flags are kept out, because their bits mean something else than the AT_*
                // flags tested with this value.
                const int at_flags = call->flags >= 0 && call->kind != Kind::open ? arg_int(call->flags) : 0;
                bool nofollow = call->nofollow || (at_flags & AT_SYMLINK_NOFOLLOW) != 0;
                Kind kind = call->kind;
                if (kind == Kind::open) {
                    // With O_CREAT and O_EXCL together the kernel does not follow a final link but
                    // fails on it, so resolving it would name a file the call cannot reach.
                    nofollow = (open_flags & O_NOFOLLOW) != 0 || (open_flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
                    // An openat2 that only reads arrives here too, since the filter could not see
                    // its flags, and is skipped. O_RDONLY with O_TRUNC still empties the file, so
                    // it is treated as a truncation.
                    if ((open_flags & (O_WRONLY | O_RDWR | O_CREAT)) == 0) {
                        if ((open_flags & O_TRUNC) == 0) continue;
                        kind = Kind::truncate;
                    }
                }
                const auto resolved = resolve(target.path, !nofollow || target.descriptor, pid);
                if (!resolved) continue;
                const bool present = exists(*resolved);
                // Whether the call acts on a name in a folder (creating,
                // removing, renaming) or on the file itself; calls the kernel
                // refuses for another reason first are left alone.
                bool on_entry = false;
                switch (kind) {
                case Kind::open:
                    if (present) {
                        struct stat info{};
                        // Opening a folder for writing fails with EISDIR wherever it is, so it is
                        // not reported as a refusal.
                        if (::stat(resolved->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
                    } else {
                        // Without O_CREAT, or without the parent folder, the open ends in ENOENT.
                        // Otherwise a new name is about to appear in the parent.
                        if ((open_flags & O_CREAT) == 0 || !exists(parent_of(*resolved))) continue;
                        on_entry = true;
                    }
                    break;
                case Kind::remove:
                case Kind::remove_at:
                case Kind::remove_dir:
                    if (!present) continue;
                    on_entry = true;
                    break;
                case Kind::rename:
                    // The old name has to exist; for the new one its folder is enough, as a rename
                    // may replace what is there.
                    if (target.second ? !exists(parent_of(*resolved)) : !present) continue;
                    on_entry = true;
                    break;
                case Kind::make_dir:
                case Kind::link:
                case Kind::symlink:
                case Kind::make_node:
                    // A name already taken gives EEXIST, which is the tool's ordinary business and
                    // no attempt to write outside.
                    if (present || !exists(parent_of(*resolved))) continue;
                    on_entry = true;
                    break;
                default:
                    if (!present) continue;
                    break;
                }
                if (on_entry && target.descriptor) continue;
                // Creating, removing and renaming change the folder that holds the name, so that
                // folder is judged. With the root "/h", removing "/h/x" is inside, but removing
                // "/h" itself is judged by "/" and is outside.
                const std::string judged = on_entry ? parent_of(*resolved) : *resolved;
                if (on_entry) {
                    const std::size_t slash = resolved->rfind('/');
                    const std::string last = resolved->substr(slash + 1);
                    if (last == "." || last == "..") continue;
                }
                bool inside = false;
                for (const std::string& folder : folders_) inside = inside || is_beneath(judged, folder);
                // A single allowed file may be written but not removed or replaced: opening
                // /dev/null passes, while unlinking it is judged by /dev.
                if (!on_entry)
                    for (const std::string& file : files_) inside = inside || judged == file;
                if (inside) continue;
                const bool folder_removal = kind == Kind::remove_at && (at_flags & AT_REMOVEDIR) != 0;
                outside.emplace(*resolved, words(kind, folder_removal));
                // Landlock does not cover these: the answer is the refusal.
                answered_by_kernel = !(kind == Kind::mode || kind == Kind::owner || kind == Kind::times ||
                                       kind == Kind::attributes || (kind == Kind::truncate && abi_ < 3));
                // Used only when the answer is given here. EACCES is also what Landlock returns
                // for a truncation from ABI 3 on, so the tool sees the same error on either
                // kernel.
                refusal_error = kind == Kind::truncate ? EACCES : EPERM;
            }
            // Recorded before the answer goes out, so the refusal is on the list by the time the
            // tool's call returns.
            if (outside) record(outside->first, outside->second);
        } catch (...) {
            // Out of memory: the write is still refused, only not named.
        }
    }
    // Cleared so that no value or flag of the previous answer remains: the kernel rejects a
    // continue that also carries an error or a value. The id ties the answer to the waiting call.
    std::fill(response_.begin(), response_.end(), 0);
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(response_.data());
    answer->id = request.id;
    if (outside && !answered_by_kernel) {
        // The kernel expects the error as a negative errno, so EPERM is sent as -EPERM.
        answer->error = -refusal_error;
    } else {
        // Lets the kernel carry out the call as if it had not been held. Landlock still checks it
        // then, so a write it covers is refused there even though the answer is to continue.
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer); // ENOENT: the caller died meanwhile
}

#else // not Linux

// Leaves the other fields of Support at their defaults and gives only the reason, which
// Plan::prepare uses as its error text.
Support probe() {
    Support result;
    result.reason = "writes outside the home cannot be refused here: this is not Linux (Landlock)";
    return result;
}

// Empty, but it has to be complete here for the defaulted destructor and moves of Plan below.
struct Plan::Native {};
Plan::Plan() = default;
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
Plan::~Plan() = default;
bool Plan::names_paths() const noexcept { return false; }
// No plan can be prepared on this platform, so a caller learns of it here, before any tool is
// started.
Plan Plan::prepare(const Roots&, bool) { throw Error::custom(support().reason); }

// Fails with ENOSYS rather than reporting success, so a child that checks the result never runs in
// the belief that it is confined.
ChildResult apply_in_child(const Plan&) noexcept {
    ChildResult result;
    result.error = ENOSYS;
    result.step = "confinement";
    return result;
}

struct Watch::Seen {};
// Still owns and closes the listener it is given, as on Linux, but keeps no roots, since nothing
// is judged here.
Watch::Watch(int listener, const Plan&, std::size_t max_named) : listener_(listener), abi_(0), max_named_(max_named) {}
Watch::~Watch() {
    if (listener_ >= 0) ::close(listener_);
}
void Watch::record(std::string, const char*) {}
void Watch::handle_one() noexcept {}
void Watch::drain() noexcept {}

#endif

} // namespace platform::confine
