// Probing what this system can do, and the Landlock plan of one run: the
// ruleset and seccomp program made before fork, applied in the child.
// Invariants: a plan is complete before fork, so apply_in_child only makes
// system calls (async-signal-safe, fit for a vforked child); the probe runs
// in a short-lived child, so the caller is never confined; write-like rights
// and reading files are handled (no terminal can be read), executing and
// listing folders stay allowed everywhere.
#include "platform/linux/confine.h"
#include "platform/linux/confine_filter.h"
#include "platform/linux/run_shm.h"

#include "platform/error.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Newer than some installed headers.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace platform::confine {

namespace {

std::string os_error(int code) { return Error::from_os(code).what(); }

// Below ABI 2 a rename or link between two folders is always refused, even
// inside the home: a tool that does that would fail for no fault of its own.
constexpr int min_abi = 2;
// From ABI 6 a domain keeps its signals and abstract unix sockets to itself.
constexpr int scope_abi = 6;
// From ABI 4 a domain may be refused every TCP connect and bind.
constexpr int net_abi = 4;

// struct landlock_ruleset_attr as of ABI 6 (older headers stop at the first
// field); the kernel is given the part its ABI knows.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0; // ABI 4
    std::uint64_t scoped = 0;             // ABI 6
};
std::size_t attr_size(int abi) {
    return abi >= scope_abi ? sizeof(RulesetAttr) : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                                             : offsetof(RulesetAttr, handled_access_net);
}

long landlock_create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
    return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}
long landlock_add_rule(int ruleset, landlock_rule_type type, const void* attr, std::uint32_t flags) {
    return ::syscall(SYS_landlock_add_rule, ruleset, type, attr, flags);
}
long landlock_restrict_self(int ruleset, std::uint32_t flags) {
    return ::syscall(SYS_landlock_restrict_self, ruleset, flags);
}

// Every write-like right the ABI knows; reading is another layer's.
std::uint64_t handled_rights(int abi) {
    std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                           LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t file_rights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;
// Handled but never granted beneath a folder: a device node made in the home
// would reach a disk or a terminal outside it.
constexpr std::uint64_t device_rights = LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_CHAR;

// The layer that confines reading files: the same for every run, so made
// once per process; -1 until then. Reading is allowed beneath every entry of
// / but /dev (links left out: what they point to has its own rule), and in
// /dev only the files every program reads and the shared-memory folders. So
// no terminal, console, input device or microphone opens, the suite's
// terminal included. Executing and listing folders are not handled: they
// stay allowed everywhere. A name made at the top of / after this is not
// readable.

int make_read_layer() {
    // A layer that does not handle REFER refuses every rename and link
    // between folders: it handles it, and grants it wherever reading is.
    RulesetAttr attr;
    attr.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_REFER;
    const long made = landlock_create_ruleset(&attr, attr_size(min_abi), 0);
    if (made < 0) throw Error::from_os(errno);
    const int ruleset = static_cast<int>(made);
    const auto allow = [&](int fd) {
        struct stat info{};
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) rule.allowed_access |= LANDLOCK_ACCESS_FS_REFER;
        rule.parent_fd = fd;
        landlock_add_rule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        ::close(fd);
    };
    if (DIR* top = ::opendir("/")) {
        while (const dirent* entry = ::readdir(top)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == ".." || name == "dev" || entry->d_type == DT_LNK) continue;
            const int fd = ::openat(::dirfd(top), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) allow(fd);
        }
        ::closedir(top);
    }
    for (const char* name : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty",
                             "/dev/shm", "/dev/mqueue", "/dev/hugepages"}) {
        const int fd = ::open(name, O_PATH | O_CLOEXEC);
        if (fd >= 0) allow(fd);
    }
    return ruleset;
}

// The read layer for a plan made now. A rule holds the inode it was made
// with, so a /dev/shm mounted since (a run's own) needs a layer of its own;
// otherwise every plan shares one, closed with the last plan that holds it.
std::shared_ptr<const int> current_read_layer() {
    static std::mutex mutex;
    static std::shared_ptr<const int> layer;
    static std::uint64_t made_after = 0;
    const std::uint64_t mounts = lin::own_shm_mounts();
    std::lock_guard lock(mutex);
    if (!layer || mounts != made_after) {
        layer = std::shared_ptr<const int>(new int(make_read_layer()), [](const int* fd) {
            ::close(*fd);
            delete fd;
        });
        made_after = mounts;
    }
    return layer;
}

// ---- The probe ------------------------------------------------------------

struct ProbeReport {
    int step = 0; // 0: all worked, 1: no_new_privs, 2: Landlock, 3: seccomp
    int error = 0;
};

// Tries it all in a child: the caller stays unconfined.
ProbeReport probe_in_child(int ruleset) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {1, errno};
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
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            result = {1, errno};
        else if (landlock_restrict_self(ruleset, 0) != 0)
            result = {2, errno};
        else if (native_arch == 0)
            result = {3, ENOSYS};
        else if (const long fd = seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program); fd < 0)
            result = {3, errno};
        [[maybe_unused]] const ssize_t written = ::write(report[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    ProbeReport result{1, EIO};
    ssize_t got;
    do got = ::read(report[0], &result, sizeof result);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof result)) result = {1, got < 0 ? errno : EIO};
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace

const Support& support() {
    static const Support probed = probe();
    return probed;
}

std::vector<std::string> device_files() {
    std::vector<std::string> files;
    for (const char* name : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"}) {
        struct stat info{};
        if (::stat(name, &info) == 0) files.emplace_back(name);
    }
    return files;
}

Support probe() {
    Support result;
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
    RulesetAttr attr;
    attr.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE;
    const long ruleset = landlock_create_ruleset(&attr, attr_size(min_abi), 0);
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
    result.landlock_abi = static_cast<int>(abi);
    result.names_paths = tried.step != 3;
    result.scopes = abi >= scope_abi;
    result.reason = reason_for(result.landlock_abi, tried.step == 3 ? tried.error : 0);
    return result;
}

std::string reason_for(int landlock_abi, int seccomp_error) {
    std::string reason;
    if (seccomp_error != 0)
        reason = "writes outside the home are refused but not named here: seccomp user notification is refused (" +
                 os_error(seccomp_error) + "); changes of mode, owner and times outside it are not refused, nor UDP and unix sockets outside the run";
    if (landlock_abi < scope_abi) {
        reason += reason.empty() ? "writes outside the home are refused and named here, but" : "; and";
        reason += " a tool can still signal other processes of this user and reach their abstract unix sockets "
                  "(Landlock ABI " +
                  std::to_string(landlock_abi) + "; 6 or later, Linux 6.12, keeps them within the run)";
    }
    return reason;
}

struct Plan::Native {
    sock_fprog shared{};  // System V IPC and message queues refused
    sock_fprog own_ipc{}; // let through: the run has an IPC namespace of its own
};

Plan::Plan() = default;
Plan::Plan(Plan&& other) noexcept
    : ruleset_(std::exchange(other.ruleset_, -1)), abi_(other.abi_), network_(other.network_), folders_(std::move(other.folders_)),
      files_(std::move(other.files_)), native_(std::move(other.native_)), reads_(std::move(other.reads_)) {}
Plan& Plan::operator=(Plan&& other) noexcept {
    if (this != &other) {
        if (ruleset_ >= 0) ::close(ruleset_);
        ruleset_ = std::exchange(other.ruleset_, -1);
        abi_ = other.abi_;
        network_ = other.network_;
        folders_ = std::move(other.folders_);
        files_ = std::move(other.files_);
        native_ = std::move(other.native_);
        reads_ = std::move(other.reads_);
    }
    return *this;
}
Plan::~Plan() {
    if (ruleset_ >= 0) ::close(ruleset_);
}
bool Plan::names_paths() const noexcept { return native_ != nullptr; }

Plan Plan::prepare(const Roots& roots, bool name_paths, bool allow_network) {
    const Support& here = support();
    if (!here.refuses()) throw Error::custom(here.reason);
    Plan plan;
    plan.abi_ = here.landlock_abi;
    const std::uint64_t handled = handled_rights(plan.abi_);
    RulesetAttr attr;
    attr.handled_access_fs = handled;
    if (plan.abi_ >= scope_abi) attr.scoped = LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
    // No port rule: every TCP connect and bind of the tool's tree is refused.
    plan.network_ = allow_network ? Network::allowed : plan.abi_ >= net_abi ? Network::tcp_by_landlock : Network::unix_only;
    if (plan.network_ == Network::tcp_by_landlock)
        attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    const long ruleset = landlock_create_ruleset(&attr, attr_size(plan.abi_), 0);
    if (ruleset < 0) throw Error::from_os(errno);
    plan.ruleset_ = static_cast<int>(ruleset);
    auto allow = [&](const std::string& path, bool folder) {
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
        if (fd < 0) {
            const int error = errno;
            if (!folder) return; // a device this system lacks
            throw Error(error, path + ": " + os_error(error));
        }
        landlock_path_beneath_attr rule{};
        rule.allowed_access = folder ? handled & ~device_rights : handled & file_rights;
        rule.parent_fd = fd;
        const long added = landlock_add_rule(plan.ruleset_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        const int error = errno;
        ::close(fd);
        if (added != 0) throw Error(error, path + ": " + os_error(error));
        char* real = ::realpath(path.c_str(), nullptr);
        (folder ? plan.folders_ : plan.files_).emplace_back(real != nullptr ? real : path);
        std::free(real);
    };
    for (const std::string& folder : roots.folders) allow(folder, true);
    for (const std::string& file : roots.files) allow(file, false);
    plan.reads_ = current_read_layer();
    if (here.names_paths && name_paths) {
        // The same programs for every run: made once.
        static const std::vector<sock_filter> programs[2][3] = {
            {build_filter(false, Network::allowed), build_filter(false, Network::tcp_by_landlock),
             build_filter(false, Network::unix_only)},
            {build_filter(true, Network::allowed), build_filter(true, Network::tcp_by_landlock),
             build_filter(true, Network::unix_only)}};
        const auto& shared = programs[0][static_cast<int>(plan.network_)];
        const auto& own_ipc = programs[1][static_cast<int>(plan.network_)];
        plan.native_ = std::make_unique<Native>();
        plan.native_->shared = {static_cast<unsigned short>(shared.size()), const_cast<sock_filter*>(shared.data())};
        plan.native_->own_ipc = {static_cast<unsigned short>(own_ipc.size()), const_cast<sock_filter*>(own_ipc.data())};
    }
    return plan;
}

namespace {

// Installs the notifying filter; a signal that comes while the keeper
// carries out a call it already took must not make the tool run it again
// (WAIT_KILLABLE_RECV, Linux 5.19): where the kernel refuses that flag, the
// filter is installed without it.
long install_filter(const sock_fprog* program) noexcept {
    constexpr unsigned wait_killable_recv = 1U << 5; // SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
    const long fd = seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER | wait_killable_recv,
                            const_cast<sock_fprog*>(program));
    if (fd >= 0 || errno != EINVAL) return fd;
    return seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, const_cast<sock_fprog*>(program));
}

} // namespace

ChildResult apply_in_child(const Plan& plan) noexcept {
    ChildResult result;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        result.error = errno;
        return result;
    }
    const int reads = plan.reads_ ? *plan.reads_ : -1;
    if ((reads >= 0 && landlock_restrict_self(reads, 0) != 0) || landlock_restrict_self(plan.ruleset_, 0) != 0) {
        result.error = errno;
        return result;
    }
    // System V IPC and message queues of its own, where it may have them
    // (root, CAP_SYS_ADMIN): what it makes there ends with the run, and what
    // lies outside it cannot reach. Elsewhere the filter refuses them.
    const bool own_ipc = ::unshare(CLONE_NEWIPC) == 0;
    if (plan.native_ != nullptr) {
        const long fd = install_filter(own_ipc ? &plan.native_->own_ipc : &plan.native_->shared);
        if (fd < 0) {
            result.error = errno;
            return result;
        }
        result.listener = static_cast<int>(fd);
    }
    return result;
}

} // namespace platform::confine
