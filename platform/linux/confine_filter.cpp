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
#include <climits>
#include <iterator>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

#include <linux/seccomp.h>
#include <sys/resource.h>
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

namespace {

// The notified calls every architecture has.
const Call common_calls[] = {
    {.nr = SYS_openat, .kind = Kind::open, .dir = 0, .path = 1, .flags = 2, .open_flags_in_filter = true},
    {.nr = SYS_openat2, .kind = Kind::open, .dir = 0, .path = 1, .flags = 2, .open_how = true},
    {.nr = SYS_truncate, .kind = Kind::truncate, .path = 0},
    {.nr = SYS_unlinkat, .kind = Kind::remove_at, .dir = 0, .path = 1, .flags = 2, .nofollow = true},
    {.nr = SYS_renameat2, .kind = Kind::rename, .dir = 0, .path = 1, .dir2 = 2, .path2 = 3, .nofollow = true},
    {.nr = SYS_mkdirat, .kind = Kind::make_dir, .dir = 0, .path = 1, .nofollow = true},
    {.nr = SYS_linkat, .kind = Kind::link, .dir = 2, .path = 3, .nofollow = true},
    {.nr = SYS_symlinkat, .kind = Kind::symlink, .dir = 1, .path = 2, .nofollow = true},
    {.nr = SYS_mknodat, .kind = Kind::make_node, .dir = 0, .path = 1, .nofollow = true},
    {.nr = SYS_fchmod, .kind = Kind::mode, .dir = 0},
    {.nr = SYS_fchmodat, .kind = Kind::mode, .dir = 0, .path = 1},
    {.nr = SYS_fchmodat2, .kind = Kind::mode, .dir = 0, .path = 1, .flags = 3},
    {.nr = SYS_fchown, .kind = Kind::owner, .dir = 0},
    {.nr = SYS_fchownat, .kind = Kind::owner, .dir = 0, .path = 1, .flags = 4},
    {.nr = SYS_utimensat, .kind = Kind::times, .dir = 0, .path = 1, .flags = 3},
    {.nr = SYS_setxattr, .kind = Kind::attributes, .path = 0},
    {.nr = SYS_lsetxattr, .kind = Kind::attributes, .path = 0, .nofollow = true},
    {.nr = SYS_fsetxattr, .kind = Kind::attributes, .dir = 0},
    {.nr = SYS_removexattr, .kind = Kind::attributes, .path = 0},
    {.nr = SYS_lremovexattr, .kind = Kind::attributes, .path = 0, .nofollow = true},
    {.nr = SYS_fremovexattr, .kind = Kind::attributes, .dir = 0},
    // Only the commands of file_ioctls and those not allowed are notified.
    {.nr = SYS_ioctl, .kind = Kind::inode_flags, .dir = 0},
};

// Calls numbered from 424 on alike on x86_64 and aarch64, newer than some
// installed headers.
constexpr long nr_memfd_secret = 447, nr_process_mrelease = 448, nr_futex_waitv = 449,
               nr_set_mempolicy_home_node = 450, nr_cachestat = 451, nr_map_shadow_stack = 453, nr_futex_wake = 454, nr_futex_wait = 455,
               nr_futex_requeue = 456, nr_statmount = 457, nr_listmount = 458, nr_lsm_get_self_attr = 459,
               nr_lsm_set_self_attr = 460, nr_lsm_list_modules = 461, nr_mseal = 462;

// What a tool needs, let through on the number alone: files through
// descriptors and reads, memory, its own process and threads, time, signals
// (Landlock keeps them within the run), sockets.
const long common_allowed[] = {
    // Files.
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_pwrite64, SYS_preadv, SYS_pwritev, SYS_preadv2,
    SYS_pwritev2, SYS_close, SYS_close_range, SYS_lseek, SYS_fstat, SYS_newfstatat, SYS_statx, SYS_statfs,
    SYS_fstatfs, SYS_faccessat, SYS_faccessat2, SYS_readlinkat, SYS_getdents64, SYS_getcwd, SYS_chdir, SYS_fchdir,
    SYS_dup, SYS_dup3, SYS_fcntl, SYS_flock, SYS_fsync, SYS_fdatasync, SYS_sync, SYS_syncfs, SYS_sync_file_range,
    SYS_fallocate, SYS_ftruncate, SYS_fadvise64, SYS_readahead, SYS_copy_file_range, SYS_sendfile, SYS_splice,
    SYS_tee, SYS_vmsplice, SYS_pipe2, SYS_getxattr, SYS_lgetxattr, SYS_fgetxattr, SYS_listxattr, SYS_llistxattr,
    SYS_flistxattr, SYS_inotify_init1, SYS_inotify_add_watch, SYS_inotify_rm_watch, SYS_eventfd2,
    SYS_epoll_create1, SYS_epoll_ctl, SYS_epoll_pwait, SYS_epoll_pwait2, SYS_ppoll, SYS_pselect6, SYS_signalfd4,
    SYS_timerfd_create, SYS_timerfd_settime, SYS_timerfd_gettime, SYS_memfd_create, SYS_name_to_handle_at,
    SYS_umask, SYS_io_setup, SYS_io_destroy, SYS_io_submit, SYS_io_cancel, SYS_io_getevents, SYS_io_pgetevents,
    nr_cachestat, nr_statmount, nr_listmount,
    // Memory.
    SYS_brk, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_mremap, SYS_madvise, SYS_msync, SYS_mincore, SYS_mlock,
    SYS_mlock2, SYS_munlock, SYS_mlockall, SYS_munlockall, SYS_membarrier, SYS_pkey_alloc, SYS_pkey_free,
    SYS_pkey_mprotect, SYS_rseq, SYS_set_mempolicy, SYS_get_mempolicy, SYS_mbind, SYS_remap_file_pages,
    nr_memfd_secret, nr_set_mempolicy_home_node, nr_map_shadow_stack, nr_mseal,
    // Its own process: starting, waiting, ending, its ids and credentials
    // (only its own), limits and scheduling reads, restricting itself.
    SYS_clone, SYS_clone3, SYS_execve, SYS_execveat, SYS_exit, SYS_exit_group, SYS_wait4, SYS_waitid, SYS_getpid,
    SYS_getppid, SYS_gettid, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_getresuid, SYS_getresgid,
    SYS_getgroups, SYS_setuid, SYS_setgid, SYS_setreuid, SYS_setregid, SYS_setresuid, SYS_setresgid,
    SYS_setfsuid, SYS_setfsgid, SYS_setgroups, SYS_capget, SYS_capset, SYS_getpgid, SYS_setpgid, SYS_getsid,
    SYS_setsid, SYS_prctl, SYS_set_tid_address, SYS_set_robust_list, SYS_get_robust_list, SYS_futex,
    nr_futex_waitv, nr_futex_wake, nr_futex_wait, nr_futex_requeue, SYS_sched_yield, SYS_getrusage,
    SYS_getrlimit, SYS_setrlimit, SYS_uname, SYS_sysinfo, SYS_getcpu, SYS_personality, SYS_seccomp, SYS_unshare,
    SYS_restart_syscall, SYS_times, SYS_getpriority, SYS_sched_getaffinity, SYS_sched_getparam,
    SYS_sched_getscheduler, SYS_sched_get_priority_max, SYS_sched_get_priority_min, SYS_sched_rr_get_interval,
    SYS_sched_getattr, SYS_ioprio_get, SYS_getrandom, SYS_landlock_create_ruleset, SYS_landlock_add_rule,
    SYS_landlock_restrict_self, nr_lsm_get_self_attr, nr_lsm_set_self_attr, nr_lsm_list_modules,
    // Other processes, as far as Landlock lets it reach them: debugging and
    // its descriptors only within its run; signals within it from ABI 6.
    SYS_ptrace, SYS_pidfd_open, SYS_pidfd_getfd, SYS_pidfd_send_signal, SYS_kill, SYS_tkill, SYS_tgkill,
    // Signals.
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_rt_sigpending, SYS_rt_sigtimedwait,
    SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo, SYS_rt_sigsuspend, SYS_sigaltstack,
    // Time.
    SYS_nanosleep, SYS_clock_nanosleep, SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday, SYS_getitimer,
    SYS_setitimer, SYS_timer_create, SYS_timer_settime, SYS_timer_gettime, SYS_timer_getoverrun,
    SYS_timer_delete,
    // Sockets, as before (another decision is theirs).
    SYS_socket, SYS_socketpair, SYS_bind, SYS_listen, SYS_accept, SYS_accept4, SYS_connect, SYS_getsockname,
    SYS_getpeername, SYS_sendto, SYS_recvfrom, SYS_sendmsg, SYS_recvmsg, SYS_sendmmsg, SYS_recvmmsg,
    SYS_setsockopt, SYS_getsockopt, SYS_shutdown,
};

// System V IPC and POSIX message queues: shared with every process of the
// IPC namespace, so only for a run that has one of its own.
const long common_ipc[] = {
    SYS_shmget, SYS_shmat, SYS_shmdt, SYS_shmctl, SYS_msgget, SYS_msgsnd, SYS_msgrcv, SYS_msgctl, SYS_semget,
    SYS_semop, SYS_semtimedop, SYS_semctl, SYS_mq_open, SYS_mq_unlink, SYS_mq_timedsend, SYS_mq_timedreceive,
    SYS_mq_notify, SYS_mq_getsetattr,
};

// The refused calls a refusal names; any other is named by its number.
struct CallName {
    long nr;
    const char* name;
};
const CallName common_names[] = {
    {SYS_shmget, "shmget"}, {SYS_shmat, "shmat"}, {SYS_shmdt, "shmdt"}, {SYS_shmctl, "shmctl"},
    {SYS_msgget, "msgget"}, {SYS_msgsnd, "msgsnd"}, {SYS_msgrcv, "msgrcv"}, {SYS_msgctl, "msgctl"},
    {SYS_semget, "semget"}, {SYS_semop, "semop"}, {SYS_semtimedop, "semtimedop"}, {SYS_semctl, "semctl"},
    {SYS_mq_open, "mq_open"}, {SYS_mq_unlink, "mq_unlink"}, {SYS_mq_timedsend, "mq_timedsend"},
    {SYS_mq_timedreceive, "mq_timedreceive"}, {SYS_mq_notify, "mq_notify"}, {SYS_mq_getsetattr, "mq_getsetattr"},
    {SYS_add_key, "add_key"}, {SYS_request_key, "request_key"}, {SYS_keyctl, "keyctl"},
    {SYS_fanotify_init, "fanotify_init"}, {SYS_fanotify_mark, "fanotify_mark"},
    {SYS_process_madvise, "process_madvise"}, {nr_process_mrelease, "process_mrelease"},
    {SYS_process_vm_readv, "process_vm_readv"}, {SYS_process_vm_writev, "process_vm_writev"},
    {SYS_kcmp, "kcmp"}, {SYS_perf_event_open, "perf_event_open"}, {SYS_bpf, "bpf"},
    {SYS_mount, "mount"}, {SYS_umount2, "umount2"}, {SYS_pivot_root, "pivot_root"}, {SYS_fsopen, "fsopen"},
    {SYS_fsconfig, "fsconfig"}, {SYS_fsmount, "fsmount"}, {SYS_fspick, "fspick"}, {SYS_move_mount, "move_mount"},
    {SYS_open_tree, "open_tree"}, {SYS_mount_setattr, "mount_setattr"}, {SYS_chroot, "chroot"},
    {SYS_setns, "setns"}, {SYS_quotactl, "quotactl"}, {SYS_quotactl_fd, "quotactl_fd"},
    {SYS_settimeofday, "settimeofday"}, {SYS_clock_settime, "clock_settime"}, {SYS_clock_adjtime, "clock_adjtime"},
    {SYS_adjtimex, "adjtimex"}, {SYS_sethostname, "sethostname"}, {SYS_setdomainname, "setdomainname"},
    {SYS_acct, "acct"}, {SYS_swapon, "swapon"}, {SYS_swapoff, "swapoff"}, {SYS_init_module, "init_module"},
    {SYS_finit_module, "finit_module"}, {SYS_delete_module, "delete_module"}, {SYS_reboot, "reboot"},
    {SYS_kexec_load, "kexec_load"}, {SYS_kexec_file_load, "kexec_file_load"}, {SYS_syslog, "syslog"},
    {SYS_vhangup, "vhangup"}, {SYS_open_by_handle_at, "open_by_handle_at"}, {SYS_lookup_dcookie, "lookup_dcookie"},
    {SYS_setpriority, "setpriority"}, {SYS_sched_setaffinity, "sched_setaffinity"},
    {SYS_sched_setscheduler, "sched_setscheduler"}, {SYS_sched_setparam, "sched_setparam"},
    {SYS_sched_setattr, "sched_setattr"}, {SYS_ioprio_set, "ioprio_set"}, {SYS_prlimit64, "prlimit64"},
    {SYS_move_pages, "move_pages"}, {SYS_migrate_pages, "migrate_pages"},
};

// The calls only some architectures have: the old forms of the calls above.
#if defined(__x86_64__)
const Call legacy_calls[] = {
    {.nr = SYS_open, .kind = Kind::open, .path = 0, .flags = 1, .open_flags_in_filter = true},
    {.nr = SYS_creat, .kind = Kind::open, .path = 0},
    {.nr = SYS_unlink, .kind = Kind::remove, .path = 0, .nofollow = true},
    {.nr = SYS_rmdir, .kind = Kind::remove_dir, .path = 0, .nofollow = true},
    {.nr = SYS_rename, .kind = Kind::rename, .path = 0, .path2 = 1, .nofollow = true},
    {.nr = SYS_renameat, .kind = Kind::rename, .dir = 0, .path = 1, .dir2 = 2, .path2 = 3, .nofollow = true},
    {.nr = SYS_mkdir, .kind = Kind::make_dir, .path = 0, .nofollow = true},
    {.nr = SYS_link, .kind = Kind::link, .path = 1, .nofollow = true},
    {.nr = SYS_symlink, .kind = Kind::symlink, .path = 1, .nofollow = true},
    {.nr = SYS_mknod, .kind = Kind::make_node, .path = 0, .nofollow = true},
    {.nr = SYS_chmod, .kind = Kind::mode, .path = 0},
    {.nr = SYS_chown, .kind = Kind::owner, .path = 0},
    {.nr = SYS_lchown, .kind = Kind::owner, .path = 0, .nofollow = true},
    {.nr = SYS_utime, .kind = Kind::times, .path = 0},
    {.nr = SYS_utimes, .kind = Kind::times, .path = 0},
    {.nr = SYS_futimesat, .kind = Kind::times, .dir = 0, .path = 1},
};
const long legacy_allowed[] = {
    SYS_stat, SYS_lstat, SYS_access, SYS_readlink, SYS_getdents, SYS_pipe, SYS_dup2, SYS_poll, SYS_select,
    SYS_epoll_wait, SYS_epoll_create, SYS_inotify_init, SYS_eventfd, SYS_signalfd, SYS_fork, SYS_vfork,
    SYS_pause, SYS_alarm, SYS_time, SYS_getpgrp, SYS_arch_prctl, SYS_set_thread_area, SYS_get_thread_area,
    SYS_modify_ldt,
};
const CallName legacy_names[] = {
    {SYS_iopl, "iopl"}, {SYS_ioperm, "ioperm"}, {SYS_uselib, "uselib"}, {SYS_ustat, "ustat"},
    {SYS_sysfs, "sysfs"}, {SYS__sysctl, "_sysctl"},
};
#else
const Call legacy_calls[] = {{.nr = -1, .kind = Kind::open}};
const long legacy_allowed[] = {-1};
const CallName legacy_names[] = {{-1, nullptr}};
#endif

template <typename T, std::size_t A, std::size_t B>
std::vector<T> joined(const T (&a)[A], const T (&b)[B], bool (*keep)(const T&)) {
    std::vector<T> all;
    for (const T& item : a)
        if (keep(item)) all.push_back(item);
    for (const T& item : b)
        if (keep(item)) all.push_back(item);
    return all;
}

} // namespace

const std::vector<Call>& calls() {
    static const std::vector<Call> table =
        joined(common_calls, legacy_calls, +[](const Call& call) { return call.nr >= 0; });
    return table;
}

const std::vector<long>& allowed_calls() {
    static const std::vector<long> list = joined(common_allowed, legacy_allowed, +[](const long& nr) { return nr >= 0; });
    return list;
}

const std::vector<long>& ipc_calls() {
    static const std::vector<long> list(std::begin(common_ipc), std::end(common_ipc));
    return list;
}

const char* call_name(long nr) {
    static const std::vector<CallName> names =
        joined(common_names, legacy_names, +[](const CallName& name) { return name.nr >= 0; });
    for (const CallName& name : names)
        if (name.nr == nr) return name.name;
    return nullptr;
}

int pid_argument(long nr) {
    switch (nr) {
    case SYS_setpriority:
    case SYS_ioprio_set: return 1;
    case SYS_sched_setaffinity:
    case SYS_sched_setscheduler:
    case SYS_sched_setparam:
    case SYS_sched_setattr:
    case SYS_prlimit64:
    case SYS_move_pages:
    case SYS_migrate_pages: return 0;
    default: return -1;
    }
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
    void mask(std::uint32_t bits) { emit(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits), {}, {}); }
    // Jumps to `yes` when the test holds, else to `no`; a missing label
    // falls through to the next instruction.
    void jump_if(std::uint16_t test, std::uint32_t value, std::optional<Label> yes, std::optional<Label> no) {
        emit(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0), yes, no);
    }

    // Jumps to `yes` when the test holds, however far ahead it lies: a
    // conditional jump reaches 255 instructions at most, an unconditional one
    // any distance.
    void jump_far_if(std::uint16_t test, std::uint32_t value, Label yes) {
        const Label skip = label();
        jump_if(test, value, {}, skip);
        jump(yes);
        place(skip);
    }

    // Goes to the target of the value in the accumulator, or to `otherwise`:
    // a binary search over the runs of consecutive values with one target,
    // so that any value is found in a few comparisons, and a table of
    // hundreds of calls, most of them in runs, stays a short program (the
    // kernel checks and compiles it at every start of a tool).
    void dispatch(std::vector<std::pair<std::uint32_t, Label>> targets, Label otherwise) {
        std::sort(targets.begin(), targets.end());
        const auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
        if (std::adjacent_find(targets.begin(), targets.end(), same) != targets.end())
            throw std::logic_error("seccomp filter: a value has two targets");
        // Each run reaches from its start to the next one's.
        std::vector<std::pair<std::uint32_t, Label>> runs;
        const auto put = [&](std::uint32_t start, Label target) {
            if (runs.empty() || runs.back().second != target) runs.emplace_back(start, target);
        };
        std::uint64_t next = 0; // the first value not yet in a run
        for (const auto& [value, target] : targets) {
            if (value > next) put(static_cast<std::uint32_t>(next), otherwise);
            put(value, target);
            next = std::uint64_t{value} + 1;
        }
        if (next <= UINT32_MAX) put(static_cast<std::uint32_t>(next), otherwise);
        search(runs, 0, runs.size());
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
    using Runs = std::vector<std::pair<std::uint32_t, Label>>;
    // The instructions search() emits for runs [from, to): a jump at a
    // leaf, a comparison at a node (two when the lower half is too long to
    // jump over with a conditional jump).
    static std::size_t search_size(std::size_t from, std::size_t to) {
        if (to - from == 1) return 1;
        const std::size_t middle = from + (to - from) / 2, lower = search_size(from, middle);
        return (lower <= 255 ? 1 : 2) + lower + search_size(middle, to);
    }
    void search(const Runs& runs, std::size_t from, std::size_t to) {
        if (to - from == 1) {
            jump(runs[from].second);
            return;
        }
        const std::size_t middle = from + (to - from) / 2;
        const Label upper = label();
        if (search_size(from, middle) <= 255)
            jump_if(BPF_JGE, runs[middle].first, upper, {});
        else
            jump_far_if(BPF_JGE, runs[middle].first, upper);
        search(runs, from, middle);
        place(upper);
        search(runs, middle, to);
    }

    std::vector<sock_filter> code_;
    std::vector<std::size_t> places_;
    std::vector<Fixup> fixups_;
};

constexpr std::uint32_t fail_with(int error) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error); }

} // namespace

// A call is decided in a few dozen instructions at most (architecture,
// number, the bound, a few steps of the search), by its number alone:
// arguments are read for opens, ioctl and the calls that name a process,
// once their number matched.
std::vector<sock_filter> build_filter(bool own_ipc, Network network) {
    Builder b;
    const auto allow = b.label(), notify = b.label(), no_such_call = b.label();
    b.load(offsetof(seccomp_data, arch));
    const auto known_arch = b.label();
    b.jump_if(BPF_JEQ, native_arch, known_arch, {});
    b.jump(no_such_call);
    b.place(known_arch);
    b.load(offsetof(seccomp_data, nr));
    b.jump_far_if(BPF_JGT, static_cast<std::uint32_t>(newest_known_call), no_such_call);

    std::vector<std::pair<std::uint32_t, Builder::Label>> by_number;
    const auto add = [&](long nr, Builder::Label target) { by_number.emplace_back(static_cast<std::uint32_t>(nr), target); };
    const auto decided_below = [&](long nr) {
        return network != Network::allowed &&
               (nr == SYS_socket || nr == SYS_sendto || nr == SYS_sendmsg || nr == SYS_sendmmsg ||
                std::find(std::begin(socket_calls_notified), std::end(socket_calls_notified), nr) !=
                    std::end(socket_calls_notified));
    };
    for (long nr : allowed_calls())
        if (!decided_below(nr)) add(nr, allow);
    if (own_ipc)
        for (long nr : ipc_calls()) add(nr, allow);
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
        add(call.nr, target);
    }
    // Calls that would act where this filter cannot see: io_uring's own
    // opens, writes and SETXATTR; a fault the tool handles itself would stall
    // the keeper reading its memory. Refused as on a kernel without them.
    for (long nr : {long{SYS_io_uring_setup}, long{SYS_io_uring_enter}, long{SYS_io_uring_register},
                    long{SYS_userfaultfd}})
        add(nr, no_such_call);
    // Calls on a process or group: pid 0 is the caller's own (its group's
    // for PRIO_PGRP and IOPRIO_WHO_PGRP); any other is the listener's to
    // decide. A priority for a whole user (PRIO_USER, IOPRIO_WHO_USER)
    // reaches outside the run.
    const auto pid_zero = b.label(), priority = b.label(), io_priority = b.label(), limits = b.label();
    for (long nr : {long{SYS_sched_setaffinity}, long{SYS_sched_setscheduler}, long{SYS_sched_setparam},
                    long{SYS_sched_setattr}, long{SYS_move_pages}, long{SYS_migrate_pages}})
        add(nr, pid_zero);
    add(SYS_setpriority, priority);
    add(SYS_ioprio_set, io_priority);
    add(SYS_prlimit64, limits);
    // Sockets: unix ones on their family, TCP where Landlock decides its
    // connect and bind; each address a call names is the listener's.
    const auto socket_family = b.label(), send_to = b.label(), send_msg = b.label(), send_mmsg = b.label();
    if (network != Network::allowed) {
        for (long nr : socket_calls_notified) add(nr, notify);
        add(SYS_socket, socket_family);
        add(SYS_sendto, send_to);
        add(SYS_sendmsg, send_msg);
        add(SYS_sendmmsg, send_mmsg);
    }
    // Everything else: the listener refuses and names it.
    b.dispatch(by_number, notify);

    // Each of these ends in answers of its own: the shared ones lie too far
    // ahead for a conditional jump. `tests` jumps to yes (allow) or no
    // (notify).
    const auto decide = [&](Builder::Label at, const auto& tests) {
        b.place(at);
        const auto yes = b.label(), no = b.label();
        tests(yes, no);
        b.place(yes);
        b.ret(SECCOMP_RET_ALLOW);
        b.place(no);
        b.ret(SECCOMP_RET_USER_NOTIF);
    };
    decide(pid_zero, [&](auto yes, auto no) {
        b.load(arg_low(0));
        b.jump_if(BPF_JEQ, 0, yes, no);
    });
    // A process or its group, id 0: PRIO_PROCESS and PRIO_PGRP (0, 1),
    // IOPRIO_WHO_PROCESS and IOPRIO_WHO_PGRP (1, 2); above, a whole user.
    using Kinds = std::pair<Builder::Label, std::uint32_t>;
    for (const auto& [at, largest] : {Kinds{priority, PRIO_PGRP}, Kinds{io_priority, 2}})
        decide(at, [&, largest = largest](auto yes, auto no) {
            b.load(arg_low(0));
            b.jump_if(BPF_JGT, largest, no, {});
            b.load(arg_low(1));
            b.jump_if(BPF_JEQ, 0, yes, no);
        });
    decide(limits, [&](auto yes, auto no) {
        b.load(arg_low(0));
        b.jump_if(BPF_JEQ, 0, yes, {}); // its own
        b.load(arg_low(2));
        b.jump_if(BPF_JEQ, 0, {}, no);
        b.load(arg_high(2));
        b.jump_if(BPF_JEQ, 0, yes, no); // only reads them
    });
    if (network != Network::allowed) {
        decide(socket_family, [&](auto yes, auto no) {
            b.load(arg_low(0));
            b.jump_if(BPF_JEQ, AF_UNIX, yes, {});
            if (network == Network::tcp_by_landlock) {
                const auto inet = b.label();
                b.jump_if(BPF_JEQ, AF_INET, inet, {});
                b.jump_if(BPF_JEQ, AF_INET6, inet, no);
                b.place(inet);
                b.load(arg_low(1));
                b.mask(socket_type_mask);
                b.jump_if(BPF_JEQ, SOCK_STREAM, {}, no);
                b.load(arg_low(2));
                b.jump_if(BPF_JEQ, 0, yes, {});
                b.jump_if(BPF_JEQ, IPPROTO_TCP, yes, no);
            } else {
                b.jump(no);
            }
        });
        // An address makes a datagram go where the socket's peer does not
        // say; fast open connects while it sends.
        decide(send_to, [&](auto yes, auto no) {
            b.load(arg_low(3));
            b.jump_if(BPF_JSET, MSG_FASTOPEN, no, {});
            b.load(arg_low(4));
            b.jump_if(BPF_JEQ, 0, {}, no);
            b.load(arg_high(4));
            b.jump_if(BPF_JEQ, 0, yes, no);
        });
        for (const auto& [at, flags] : {std::pair{send_msg, 2}, std::pair{send_mmsg, 3}})
            decide(at, [&, flags = flags](auto yes, auto no) {
                b.load(arg_low(flags));
                b.jump_if(BPF_JSET, MSG_FASTOPEN, no, yes);
            });
    }
    for (const ByArgument& entry : by_argument) {
        if (entry.call->kind == Kind::inode_flags) {
            b.place(entry.label);
            // The command's low 32 bits, as the kernel takes it.
            b.load(arg_low(1));
            std::vector<std::pair<std::uint32_t, Builder::Label>> commands;
            for (std::uint32_t command : file_ioctls) commands.emplace_back(command, notify);
            for (std::uint32_t command : allowed_ioctls) commands.emplace_back(command, allow);
            b.dispatch(commands, notify);
        } else {
            decide(entry.label, [&](auto yes, auto no) {
                b.load(arg_low(entry.call->flags));
                b.jump_if(BPF_JSET, write_flags, no, yes);
            });
        }
    }
    b.place(allow);
    b.ret(SECCOMP_RET_ALLOW);
    b.place(notify);
    b.ret(SECCOMP_RET_USER_NOTIF);
    b.place(no_such_call);
    b.ret(fail_with(ENOSYS));
    return b.finish();
}

} // namespace platform::confine
