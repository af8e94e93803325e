// The supervisor's side of a confined run: a Watch answers the listener's
// notifications. A call Landlock decides is let through (CONTINUE) and only
// named when what it names lies outside the roots; a call Landlock does not
// cover is carried out by the keeper or refused (confine_acts.cpp); a call
// off the filter's allow-list is refused and named; describe() words the
// refusals for the report.
// Invariants: an answer is CONTINUE only where the kernel (Landlock) then
// decides, or for a call on a process whose pid, in a register the tool
// cannot change while it waits, is a thread of the caller's own process;
// never as approval of what was read from the tool's memory; whatever was
// read is used only once the notification is known to be still valid;
// handle_one never waits.
#include "platform/linux/confine.h"
#include "platform/linux/confine_calls.h"
#include "platform/linux/confine_filter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform::confine {

namespace {

constexpr std::size_t max_seen = 4096; // distinct refusals remembered, to name each once

// What the listener answers to a call no table entry carries: let through
// (it acts on the caller's own process), or refused with an error and, when
// `named` is not empty, named.
struct Decision {
    bool let_through = false;
    int error = EPERM;
    std::string named, what;
};

// Whether `target` is a thread of the same process as the calling thread
// `tid`: /proc/TARGET/task/TID exists only then. Both in our pid namespace;
// a tool in a namespace of its own gives numbers of its own, which match
// only a thread of itself here too.
bool own_thread(pid_t tid, std::int64_t target) {
    if (target == tid) return true;
    if (target <= 0 || target > INT32_MAX) return false;
    struct stat info{};
    return ::stat(("/proc/" + std::to_string(target) + "/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

std::string ioctl_name(std::uint32_t command) {
    for (const IoctlName& known : ioctl_names)
        if (known.command == command) return known.name;
    char number[16];
    std::snprintf(number, sizeof number, "0x%08x", command);
    return number;
}

// An ioctl the filter does not let through. A terminal's command on what is
// no terminal gets the kernel's own answer (ENOTTY), unnamed: a shell's
// tcsetattr on a pipe is no attempt; on anything else (a terminal, an object
// the keeper may not look at) it is refused and named with its object.
Decision refuse_ioctl(const seccomp_data& data, pid_t tid) {
    const int fd = static_cast<int>(static_cast<std::uint32_t>(data.args[0]));
    const auto command = static_cast<std::uint32_t>(data.args[1]);
    struct stat info{};
    const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    const bool looked = ::stat(link.c_str(), &info) == 0;
    if (looked && _IOC_TYPE(command) == 'T' && !S_ISCHR(info.st_mode)) return {false, ENOTTY, {}, {}};
    if (!looked && errno == ENOENT) return {false, EBADF, {}, {}};
    const auto path = descriptor_path(tid, fd);
    return {false, EPERM, path ? *path : "descriptor " + std::to_string(fd), "ioctl " + ioctl_name(command)};
}

// A call outside the allow-list: one on a process or group the filter could
// not decide (let through for the caller's own threads), else refused and
// named by its name.
Decision refuse_call(const seccomp_data& data, pid_t tid) {
    const long nr = static_cast<long>(data.nr);
    const char* name = call_name(nr);
    const std::string call = name != nullptr ? name : "system call " + std::to_string(nr);
    const int at = pid_argument(nr);
    if (at < 0) return {false, EPERM, call, "system call"};
    const auto value = [&](int index) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(data.args[index])); };
    const std::int64_t target = value(at);
    // setpriority's and ioprio_set's first argument says what the id is.
    const bool by_kind = nr == SYS_setpriority || nr == SYS_ioprio_set;
    const int process = nr == SYS_setpriority ? PRIO_PROCESS : 1, group = process + 1, user = process + 2;
    const int kind = by_kind ? value(0) : process;
    if (kind == process && own_thread(tid, target)) return {true, 0, {}, {}};
    if (kind != process && kind != group && kind != user) return {false, EINVAL, {}, {}};
    if (kind == user && target == 0) return {false, EPERM, "user of the tool", call};
    const char* of = kind == process ? "process " : kind == group ? "process group " : "user ";
    return {false, EPERM, of + std::to_string(target), call};
}

} // namespace

// "the tool tried to reach outside its run: TCP connect to 127.0.0.1:8080
// (refused), UDP (refused) and 2 more"; empty when it tried nothing.
std::string describe_reach(const Refusals& refusals) {
    if (refusals.reached.empty() && refusals.reached_more == 0) return {};
    std::string text = "the tool tried to reach outside its run: ";
    for (std::size_t i = 0; i < refusals.reached.size(); ++i) {
        if (i > 0) text += i + 1 == refusals.reached.size() && refusals.reached_more == 0 ? " and " : ", ";
        text += refusals.reached[i] + " (refused)";
    }
    if (refusals.reached_more > 0)
        text += (refusals.reached.empty() ? "" : " and ") + std::to_string(refusals.reached_more) + " more";
    return text;
}

std::string describe(const Refusals& refusals) {
    std::string reach = describe_reach(refusals);
    if (refusals.named.empty() && refusals.more == 0 && !refusals.shared_memory) return reach;
    std::string text = "the tool tried to write outside its home: ";
    for (std::size_t i = 0; i < refusals.named.size(); ++i) {
        if (i > 0) text += i + 1 == refusals.named.size() && refusals.more == 0 ? " and " : ", ";
        text += refusals.named[i].path + " (" + refusals.named[i].what + ", refused)";
    }
    if (refusals.more > 0) {
        if (!refusals.named.empty()) text += " and ";
        text += std::to_string(refusals.more) + (refusals.named.empty() ? " paths" : " more");
    }
    if (refusals.shared_memory)
        text += "; POSIX shared memory and semaphores (/dev/shm) are refused here: a /dev/shm of the run's own needs "
                "a keeper that may make a mount namespace (root)";
    if (!reach.empty()) text += "; " + reach;
    return text;
}

struct Watch::Seen {
    std::unordered_set<std::string> keys;
};

Watch::Watch(int listener, const Plan& plan, std::size_t max_named)
    : listener_(listener), abi_(plan.landlock_abi()), network_(plan.network()), folders_(plan.folders()), files_(plan.files()),
      own_credentials_(credentials(static_cast<pid_t>(::gettid()))), max_named_(max_named),
      seen_(std::make_unique<Seen>()) {
    seccomp_notif_sizes sizes{};
    std::size_t request = sizeof(seccomp_notif);
    std::size_t response = sizeof(seccomp_notif_resp);
    if (seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
        request = std::max<std::size_t>(request, sizes.seccomp_notif);
        response = std::max<std::size_t>(response, sizes.seccomp_notif_resp);
    }
    request_.resize(request);
    response_.resize(response);
}

Watch::~Watch() {
    if (listener_ >= 0) ::close(listener_);
}

void Watch::record(std::string path, const char* what) {
    // Where the run has a /dev/shm of its own it is one of the folders.
    if (is_beneath(path, "/dev/shm") && std::find(folders_.begin(), folders_.end(), "/dev/shm") == folders_.end())
        refusals_.shared_memory = true;
    std::string key = std::string(what) + '\0' + path;
    if (seen_->keys.count(key) != 0) return;
    if (seen_->keys.size() < max_seen) seen_->keys.insert(std::move(key));
    if (refusals_.named.size() < max_named_)
        refusals_.named.push_back(Refusal{std::move(path), what});
    else
        ++refusals_.more;
}

void Watch::record_reach(std::string what) {
    std::string key = std::string("reach") + '\0' + what;
    if (seen_->keys.count(key) != 0) return;
    if (seen_->keys.size() < max_seen) seen_->keys.insert(std::move(key));
    if (refusals_.reached.size() < max_named_)
        refusals_.reached.push_back(std::move(what));
    else
        ++refusals_.reached_more;
}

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
    std::fill(request_.begin(), request_.end(), 0);
    auto* notice = reinterpret_cast<seccomp_notif*>(request_.data());
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, notice) != 0) return; // ENOENT: the caller died meanwhile
    const seccomp_notif request = *notice;
    const pid_t pid = static_cast<pid_t>(request.pid); // the calling thread's id
    const Call* call = request.data.arch == native_arch ? find_call(request.data.nr) : nullptr;
    std::fill(response_.begin(), response_.end(), 0);
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(response_.data());
    answer->id = request.id;

    const bool file_ioctl =
        call != nullptr && call->kind == Kind::inode_flags &&
        std::find(std::begin(file_ioctls), std::end(file_ioctls), static_cast<std::uint32_t>(request.data.args[1])) !=
            std::end(file_ioctls);
    if (request.data.arch == native_arch && call == nullptr && network_ != Network::allowed) {
        try {
            const auto outcome = decide_socket_call(request.data, pid, folders_, own_credentials_, [&] {
                return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0;
            });
            if (outcome) {
                if (!outcome->named.empty() && ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0)
                    record_reach(outcome->named);
                if (outcome->let_through) {
                    answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                } else {
                    answer->val = outcome->value;
                    answer->error = -outcome->error;
                }
                ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer); // ENOENT: the caller died meanwhile
                return;
            }
        } catch (...) {
            answer->error = -EPERM; // out of memory: refused, only not named
            ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer);
            return;
        }
    }
    if (request.data.arch == native_arch && (call == nullptr || (call->kind == Kind::inode_flags && !file_ioctl))) {
        try {
            const Decision decision = call == nullptr ? refuse_call(request.data, pid) : refuse_ioctl(request.data, pid);
            // What was read of the caller is its own only if it still waits.
            if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0 && !decision.named.empty())
                record(decision.named, decision.what.c_str());
            if (decision.let_through)
                answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            else
                answer->error = -decision.error;
        } catch (...) {
            answer->error = -EPERM; // out of memory: refused, only not named
        }
        ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer); // ENOENT: the caller died meanwhile
        return;
    }

    if (call != nullptr && carried_out(*call, abi_)) {
        try {
            const Outcome outcome = carry_out(*call, request.data, pid, folders_, own_credentials_, [&] {
                return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0;
            });
            if (outcome.refused) record(outcome.named, words(call->kind, false));
            answer->val = outcome.value;
            answer->error = -outcome.error;
        } catch (...) {
            // Out of memory: refused, only not named.
            answer->error = -EPERM;
        }
        ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer); // ENOENT: the caller died meanwhile
        return;
    }

    const auto arg = [&](int index) { return request.data.args[index]; };
    const auto arg_int = [&](int index) { return static_cast<int>(static_cast<std::uint32_t>(arg(index))); };

    // Below ABI 3 an open that truncates without opening for writing is not
    // covered by Landlock. Its flags are in registers, which the tool cannot
    // change while it waits, so this is decided on them alone; openat2
    // keeps its flags in memory, which it could change after we read them:
    // there it is refused as unknown, and libraries fall back to openat.
    if (call != nullptr && call->kind == Kind::open && abi_ < 3 && call->open_how) {
        answer->error = -ENOSYS;
        ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer);
        return;
    }
    const bool uncovered_truncation = call != nullptr && call->kind == Kind::open && abi_ < 3 && call->flags >= 0 &&
                                      (arg_int(call->flags) & O_TRUNC) != 0 &&
                                      (arg_int(call->flags) & (O_WRONLY | O_RDWR)) == 0;

    // What the call would change, read while the caller waits.
    struct Target {
        std::string path;  // absolute, not yet resolved
        bool descriptor;   // the descriptor itself, not a name in a folder
        bool second;       // a rename's new name
    };
    std::vector<Target> targets;
    std::vector<std::pair<std::uint64_t, std::string>> reads; // each path as read, at its address
    bool unreadable = false; // memory or a descriptor the tool would not give
    std::uint64_t open_flags = 0;
    std::optional<std::pair<std::string, const char*>> outside;
    try {
        if (call != nullptr) {
            auto target_of = [&](signed char dir_arg, signed char path_arg, bool empty_is_descriptor, bool second) {
                const int dir = dir_arg < 0 ? AT_FDCWD : arg_int(dir_arg);
                std::optional<std::string> name;
                if (path_arg >= 0) {
                    name = read_string(pid, arg(path_arg));
                    if (!name && !(empty_is_descriptor && arg(path_arg) == 0)) {
                        unreadable = unreadable || (errno != EFAULT && errno != ENAMETOOLONG);
                        return;
                    }
                    if (name) reads.emplace_back(arg(path_arg), *name);
                }
                if (name && !name->empty() && name->front() == '/') {
                    targets.push_back({*name, false, second});
                    return;
                }
                const auto base = descriptor_path(pid, dir);
                if (!base) {
                    unreadable = unreadable || errno == EACCES || errno == EPERM;
                    return;
                }
                if (!name || name->empty()) {
                    if (empty_is_descriptor || path_arg < 0) targets.push_back({*base, true, second});
                    return;
                }
                targets.push_back({*base + "/" + *name, false, second});
            };
            const bool at_empty = call->flags >= 0 && (arg_int(call->flags) & AT_EMPTY_PATH) != 0;
            target_of(call->dir, call->path, call->kind == Kind::times || at_empty, false);
            if (call->path2 >= 0) target_of(call->dir2, call->path2, false, true);
            if (call->open_how) {
                if (arg(3) >= sizeof(std::uint64_t)) {
                    if (!read_memory(pid, arg(2), &open_flags, sizeof open_flags)) targets.clear();
                } else {
                    targets.clear();
                }
            } else if (call->kind == Kind::open) {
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
            for (std::size_t i = 0; i < targets.size() && !outside; ++i) {
                const Target& target = targets[i];
                const int at_flags = call->flags >= 0 && call->kind != Kind::open ? arg_int(call->flags) : 0;
                bool nofollow = call->nofollow || (at_flags & AT_SYMLINK_NOFOLLOW) != 0;
                Kind kind = call->kind;
                if (kind == Kind::open) {
                    nofollow = (open_flags & O_NOFOLLOW) != 0 || (open_flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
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
                        if (::stat(resolved->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
                    } else {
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
                    if (target.second ? !exists(parent_of(*resolved)) : !present) continue;
                    on_entry = true;
                    break;
                case Kind::make_dir:
                case Kind::link:
                case Kind::symlink:
                case Kind::make_node:
                    if (present || !exists(parent_of(*resolved))) continue;
                    on_entry = true;
                    break;
                default:
                    if (!present) continue;
                    break;
                }
                if (on_entry && target.descriptor) continue;
                const std::string judged = on_entry ? parent_of(*resolved) : *resolved;
                if (on_entry) {
                    const std::size_t slash = resolved->rfind('/');
                    const std::string last = resolved->substr(slash + 1);
                    if (last == "." || last == "..") continue;
                }
                bool inside = false;
                for (const std::string& folder : folders_) inside = inside || is_beneath(judged, folder);
                if (!on_entry)
                    for (const std::string& file : files_) inside = inside || judged == file;
                // Below ABI 3 Landlock does not cover truncation: refused
                // wherever the path read from the tool points.
                if (inside && !uncovered_truncation) continue;
                const bool folder_removal = kind == Kind::remove_at && (at_flags & AT_REMOVEDIR) != 0;
                outside.emplace(*resolved, words(kind, folder_removal));
            }
            // The kernel reads the path again and decides alone; these names
            // only describe. Raced (a thread rewriting the path, a process
            // re-aiming a link), a name can be wrong both ways: an outside
            // path read here that the kernel then finds inside is named
            // though nothing was refused (a wrong failure); an inside path
            // read here that the kernel finds outside is refused by Landlock,
            // the tool sees EACCES, and would go unnamed. To make that second
            // way a failure too, a path that reads differently right after
            // the decision, or cannot be read at all, is named as well: a
            // tool would have to change it exactly between this second read
            // and the kernel's, and it still writes nothing outside.
            if (!outside && !uncovered_truncation)
                for (const auto& [address, first] : reads) {
                    const auto again = read_string(pid, address);
                    if (again && *again == first) continue;
                    outside.emplace(again && !again->empty() && again->front() == '/'
                                        ? *again
                                        : std::string("a path the tool changed while it was checked"),
                                    words(call->kind, false));
                    break;
                }
            if (!outside && unreadable) outside.emplace("a path the tool's memory would not give", words(call->kind, false));
            if (outside)
                record(outside->first, outside->second);
            else if (uncovered_truncation)
                record("a path the tool's memory would not give", words(Kind::truncate, false));
        } catch (...) {
            // Out of memory: the write is still refused, only not named.
        }
    }
    if (uncovered_truncation)
        answer->error = -EACCES;
    else
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer); // ENOENT: the caller died meanwhile
}

} // namespace platform::confine
