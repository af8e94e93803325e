// The seccomp side of confinement: the table of write-like calls and the
// filter that notifies the listener of them.
// Invariants: reads never leave the kernel (only the table's calls are
// notified, opens only when their flags ask to write); the filter lets
// through only calls it knows, of this architecture: every other fails as
// if the kernel lacked it; a call is decided on its number alone unless its
// arguments matter.
#include "platform/linux/confine_filter.h"
#include "platform/linux/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>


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

// The offset of an argument's high 32 bits.
constexpr std::uint32_t arg_high(int index) { return arg_low(index) ^ 4U; }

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
        // Only the commands of file_ioctls are notified.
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
    case Kind::inode_flags: return "change inode flags";
    }
    return "write";
}

namespace {

// A classic BPF program written with labels: forward jumps are resolved
// when it is finished, and one that does not fit 8 bits is an error.
class Builder {
public:
    using Label = std::size_t;
    Label label() {
        places_.push_back(unplaced);
        return places_.size() - 1;
    }
    void place(Label label) { places_[label] = code_.size(); }

    void load(std::uint32_t offset) { emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), {}, {}); }
    void ret(std::uint32_t action) { emit(BPF_STMT(BPF_RET | BPF_K, action), {}, {}); }
    void jump(Label to) { emit(BPF_STMT(BPF_JMP | BPF_JA, 0), to, {}); }
    // Jumps to `yes` when the test holds, else to `no`; a missing label
    // falls through to the next instruction.
    void jump_if(std::uint16_t test, std::uint32_t value, std::optional<Label> yes, std::optional<Label> no) {
        emit(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0), yes, no);
    }

    // Goes to the target of the value in the accumulator, or to `otherwise`:
    // a binary search over the values, so that any of them is found in a few
    // comparisons.
    void dispatch(std::vector<std::pair<std::uint32_t, Label>> targets, Label otherwise) {
        std::sort(targets.begin(), targets.end());
        const auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
        if (std::adjacent_find(targets.begin(), targets.end(), same) != targets.end())
            throw std::logic_error("seccomp filter: a value has two targets");
        search(targets, 0, targets.size(), otherwise);
    }

    std::vector<sock_filter> finish() const {
        std::vector<sock_filter> code = code_;
        for (const Fixup& fixup : fixups_) {
            const std::size_t target = places_[fixup.label];
            if (target == unplaced || target <= fixup.at) throw std::logic_error("seccomp filter: a label is not placed ahead");
            const std::size_t offset = target - fixup.at - 1;
            sock_filter& insn = code[fixup.at];
            if (fixup.field == Field::k) {
                insn.k = static_cast<std::uint32_t>(offset);
            } else {
                if (offset > 255) throw std::logic_error("seccomp filter: a jump is too long");
                (fixup.field == Field::jt ? insn.jt : insn.jf) = static_cast<std::uint8_t>(offset);
            }
        }
        if (code.size() > BPF_MAXINSNS) throw std::logic_error("seccomp filter: too long");
        return code;
    }

private:
    static constexpr std::size_t unplaced = static_cast<std::size_t>(-1);
    enum class Field { jt, jf, k };
    struct Fixup {
        std::size_t at;
        Label label;
        Field field;
    };
    void emit(sock_filter insn, std::optional<Label> first, std::optional<Label> second) {
        const bool always = BPF_CLASS(insn.code) == BPF_JMP && BPF_OP(insn.code) == BPF_JA;
        if (first) fixups_.push_back({code_.size(), *first, always ? Field::k : Field::jt});
        if (second) fixups_.push_back({code_.size(), *second, Field::jf});
        code_.push_back(insn);
    }
    void search(const std::vector<std::pair<std::uint32_t, Label>>& targets, std::size_t from, std::size_t to,
                Label otherwise) {
        if (to - from <= 4) {
            for (std::size_t i = from; i < to; ++i) jump_if(BPF_JEQ, targets[i].first, targets[i].second, {});
            jump(otherwise);
            return;
        }
        const std::size_t middle = from + (to - from) / 2;
        const Label upper = label();
        jump_if(BPF_JGE, targets[middle].first, upper, {});
        search(targets, from, middle, otherwise);
        place(upper);
        search(targets, middle, to, otherwise);
    }

    std::vector<sock_filter> code_;
    std::vector<std::size_t> places_;
    std::vector<Fixup> fixups_;
};

constexpr std::uint32_t fail_with(int error) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error); }

} // namespace

// A call is decided in a dozen instructions at most (architecture, number,
// the bound, a few steps of the search), by its number alone: arguments are
// read for opens and ioctl only, once their number matched.
std::vector<sock_filter> build_filter() {
    Builder b;
    const auto allow = b.label(), notify = b.label(), no_such_call = b.label(), refuse = b.label();
    b.load(offsetof(seccomp_data, arch));
    b.jump_if(BPF_JEQ, native_arch, {}, no_such_call);
    b.load(offsetof(seccomp_data, nr));
    b.jump_if(BPF_JGT, static_cast<std::uint32_t>(newest_known_call), no_such_call, {});

    std::vector<std::pair<std::uint32_t, Builder::Label>> by_number;
    struct ByArgument {
        const Call* call;
        Builder::Label label;
    };
    std::vector<ByArgument> by_argument;
    for (const Call& call : calls()) {
        Builder::Label target = notify;
        if (call.open_flags_in_filter || call.kind == Kind::inode_flags) {
            target = b.label();
            by_argument.push_back({&call, target});
        }
        by_number.emplace_back(static_cast<std::uint32_t>(call.nr), target);
    }
    // Calls that would act where this filter cannot see: io_uring's own
    // opens, writes and SETXATTR; a fault the tool handles itself would stall
    // the keeper reading its memory. Refused as on a kernel without them.
    for (long nr : {long{SYS_io_uring_setup}, long{SYS_io_uring_enter}, long{SYS_io_uring_register},
                    long{SYS_userfaultfd}})
        by_number.emplace_back(static_cast<std::uint32_t>(nr), no_such_call);
    // prlimit64 on another process: the suite's, its keeper's or another of
    // the user's limits (a CPU limit of one second ends the suite).
    const auto limits = b.label();
    by_number.emplace_back(static_cast<std::uint32_t>(SYS_prlimit64), limits);
    b.dispatch(by_number, allow);

    b.place(limits);
    b.load(arg_low(0));
    b.jump_if(BPF_JEQ, 0, allow, {}); // its own
    b.load(arg_low(2));
    b.jump_if(BPF_JEQ, 0, {}, refuse);
    b.load(arg_high(2));
    b.jump_if(BPF_JEQ, 0, allow, refuse); // only reads them

    for (const ByArgument& entry : by_argument) {
        b.place(entry.label);
        if (entry.call->kind == Kind::inode_flags) {
            // The command's low 32 bits, as the kernel takes it.
            b.load(arg_low(1));
            std::vector<std::pair<std::uint32_t, Builder::Label>> commands;
            for (std::uint32_t command : file_ioctls) commands.emplace_back(command, notify);
            for (std::uint32_t command : refused_ioctls) commands.emplace_back(command, refuse);
            b.dispatch(commands, allow);
        } else {
            b.load(arg_low(entry.call->flags));
            b.jump_if(BPF_JSET, write_flags, notify, allow);
        }
    }
    b.place(allow);
    b.ret(SECCOMP_RET_ALLOW);
    b.place(notify);
    b.ret(SECCOMP_RET_USER_NOTIF);
    b.place(no_such_call);
    b.ret(fail_with(ENOSYS));
    b.place(refuse);
    b.ret(fail_with(EPERM));
    return b.finish();
}

} // namespace platform::confine
