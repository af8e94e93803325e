// The seccomp side of confinement: the table of write-like calls and the
// filter that notifies the listener of them.
// Invariants: reads never leave the kernel (only the table's calls are
// notified, opens only when their flags ask to write); calls of another
// architecture and x32 calls are let through, Landlock refuses them all the
// same.
#include "platform/linux/confine_filter.h"

#include <cstddef>
#include <iterator>

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

// Newer than some installed headers.
#ifndef SYS_fchmodat2
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_fchmodat2 452
#endif
#endif

namespace platform::confine {

long seccomp(unsigned operation, unsigned flags, void* args) noexcept {
    return ::syscall(SYS_seccomp, operation, flags, args);
}

namespace {

// The offset of an argument's low 32 bits in struct seccomp_data.
constexpr std::uint32_t arg_low(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index +
                                      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

} // namespace

const std::vector<Call>& calls() {
    static const std::vector<Call> table = [] {
        std::vector<Call> t;
        auto add = [&](Call c) { t.push_back(c); };
#if defined(SYS_open)
        add({.nr = SYS_open, .kind = Kind::open, .path = 0, .flags = 1, .open_flags_in_filter = true});
#endif
        add({.nr = SYS_openat, .kind = Kind::open, .dir = 0, .path = 1, .flags = 2, .open_flags_in_filter = true});
#if defined(SYS_creat)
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
        add({.nr = SYS_link, .kind = Kind::link, .path = 1, .nofollow = true});
#endif
        add({.nr = SYS_linkat, .kind = Kind::link, .dir = 2, .path = 3, .nofollow = true});
#if defined(SYS_symlink)
        add({.nr = SYS_symlink, .kind = Kind::symlink, .path = 1, .nofollow = true});
#endif
        add({.nr = SYS_symlinkat, .kind = Kind::symlink, .dir = 1, .path = 2, .nofollow = true});
#if defined(SYS_mknod)
        add({.nr = SYS_mknod, .kind = Kind::make_node, .path = 0, .nofollow = true});
#endif
        add({.nr = SYS_mknodat, .kind = Kind::make_node, .dir = 0, .path = 1, .nofollow = true});
#if defined(SYS_chmod)
        add({.nr = SYS_chmod, .kind = Kind::mode, .path = 0});
#endif
        add({.nr = SYS_fchmod, .kind = Kind::mode, .dir = 0});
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
        add({.nr = SYS_ioctl, .kind = Kind::inode_flags, .dir = 0});
        return t;
    }();
    return table;
}

const Call* find_call(long nr) {
    for (const Call& call : calls())
        if (call.nr == nr) return &call;
    return nullptr;
}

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
    case Kind::inode_flags: return "change flags";
    }
    return "write";
}

// Sends every call of the table to the supervisor, opens only with write
// flags; lets everything else through, and calls of another architecture
// (a 32-bit tool's are refused by Landlock all the same, only not named).
std::vector<sock_filter> build_filter() {
    std::vector<sock_filter> code;
    std::vector<const Call*> always;
    std::vector<const Call*> by_flags;
    const Call* by_command = nullptr; // ioctl: only the commands of file_ioctls
    for (const Call& call : calls()) {
        if (call.kind == Kind::inode_flags)
            by_command = &call;
        else
            (call.open_flags_in_filter ? by_flags : always).push_back(&call);
    }
    const std::size_t commands = by_command != nullptr ? std::size(file_ioctls) : 0;
    const std::size_t prefix = 3
#if defined(__x86_64__)
                               + 1
#endif
        ;
    const std::size_t checks = prefix + always.size() + by_flags.size() + (by_command != nullptr ? 1 : 0) + 1;
    const std::size_t command_checks = checks + 2 * by_flags.size();
    const std::size_t allow = command_checks + (by_command != nullptr ? 1 + commands : 0);
    const std::size_t notify = allow + 1;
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
    if (by_command != nullptr)
        code.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(by_command->nr), jump(command_checks), 0));
    code.push_back(BPF_STMT(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(allow - code.size() - 1)));
    for (const Call* call : by_flags) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(call->flags)));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, jump(notify), jump(allow)));
    }
    if (by_command != nullptr) {
        // The command is an unsigned int: its low 32 bits are all of it.
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(1)));
        for (const std::uint32_t command : file_ioctls)
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, command, jump(notify), 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    return code;
}

} // namespace platform::confine
