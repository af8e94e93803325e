#pragma once
// Internal to confinement: naming a notified call that the kernel decides
// (confine_calls.cpp), and carrying out on the tool's behalf the calls that
// Landlock does not cover (confine_acts.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <linux/seccomp.h>
#include <sys/types.h>

namespace platform::confine {

struct Call;

// Reads the tool's memory into ours; false with errno set (EFAULT: an
// address the tool's own call could not use either).
bool read_memory(pid_t pid, std::uint64_t address, void* buffer, std::size_t size);
// A NUL-terminated string of at most PATH_MAX bytes; nullopt with errno set
// (ENAMETOOLONG when it does not end within PATH_MAX).
std::optional<std::string> read_string(pid_t pid, std::uint64_t address);

// The target of a link; nullopt with errno set (ENAMETOOLONG: longer than
// PATH_MAX).
std::optional<std::string> read_link(const std::string& path);

// Whether `path` is `folder` or lies beneath it; both absolute, resolved.
bool is_beneath(std::string_view path, std::string_view folder);
// The folder holding an absolute path; "/" for "/" itself.
std::string parent_of(const std::string& path);
// Whether something (a link too) has that name.
bool exists(const std::string& path);

// The file a descriptor of the process names (AT_FDCWD: its working folder):
// nullopt for an object with no path (a pipe, a socket: errno 0) or a
// process that is gone or may not be looked into (errno set).
std::optional<std::string> descriptor_path(pid_t pid, int fd);

// Resolves every link of an absolute path as the process would see it
// ("/proc/self" is its own); the last component's only when `follow`.
// nullopt when the path cannot lead to a file with a name (a pipe behind
// /dev/stdout), runs into too many links, or a folder on the way is missing.
std::optional<std::string> resolve(const std::string& path, bool follow, pid_t pid);

// ---- Calls the keeper carries out -----------------------------------------

// Whether the keeper carries out a call of this kind (or refuses it) instead
// of letting the kernel decide: what Landlock does not cover.
bool carried_out(const Call& call, int landlock_abi);

// A thread's credentials as they bear on file access (uids, gids, groups,
// effective capabilities, user and mount namespace, root folder); empty
// when they cannot be read.
std::string credentials(pid_t tid);

// What the keeper answers to a call it carried out or refused.
struct Outcome {
    std::int64_t value = 0; // the call's result when error is 0
    int error = 0;          // else the errno it answers
    bool refused = false;   // refused here: named as `named`
    std::string named;
};

// Carries out one notified call of thread `tid` on its behalf, or refuses
// it: reads what it names once, opens the target itself, checks that the
// object held lies beneath one of `folders`, and acts on that object with
// the keeper's own credentials, which must equal `own` (the tool's are
// compared). `still_waiting` is asked after everything is read and before
// anything is changed.
Outcome carry_out(const Call& call, const seccomp_data& data, pid_t tid, const std::vector<std::string>& folders,
                  const std::string& own, const std::function<bool()>& still_waiting);

// ---- Socket calls ------------------------------------------------------------

// Our own duplicate of a descriptor of thread `tid` (pidfd_getfd), taken
// while the thread lives; -1 with errno set.
int take_descriptor(pid_t tid, int fd);

// What the keeper answers to a socket call the filter sent it (socket,
// connect, bind, listen, and the sends it could not decide): let through
// where Landlock decides (a unix bind, an abstract name), carried out on the
// keeper's own duplicate, or refused; `named` says what a refused one tried
// ("TCP connect to 127.0.0.1:8080", "UDP"), empty when it is not named.
struct SocketOutcome {
    bool let_through = false;
    std::int64_t value = 0;
    int error = 0;
    std::string named;
};
// nullopt when the call is none of those.
// Unix sockets with a path are reached only beneath `folders`, and only by
// a thread whose credentials equal the keeper's `own`.
std::optional<SocketOutcome> decide_socket_call(const seccomp_data& data, pid_t tid,
                                                const std::vector<std::string>& folders, const std::string& own,
                                                const std::function<bool()>& still_waiting);

} // namespace platform::confine
