#pragma once
// Confining a tool run's writes (Linux). The tool and everything it starts
// may read anywhere but write only beneath a few roots: the kernel refuses
// the rest (Landlock), and a supervisor is told the path of every write-like
// system call, so that a refused write can be named (seccomp user
// notification, filtered in the kernel: reads never leave it). The changes
// Landlock does not cover (modes, owners, times, extended attributes) are
// made by the supervisor itself on the tool's behalf, beneath the roots only.
//
// Use, in the process that starts the tool (the keeper):
//   before vfork  support() once; Plan::prepare(roots) per run; a socket pair
//   in the child  apply_in_child(plan), send_descriptor(socket, listener),
//                 close the listener, exec
//   after vfork   receive_descriptor(socket) -> Watch; when poll reports the
//                 watch's descriptor readable, watch.handle_one(); when the
//                 run ends, watch.refusals() and describe()
// Where writes cannot be refused, support() says why and Plan::prepare throws.
//
// Split by job: confine_plan.cpp (probe, Plan, apply_in_child),
// confine_filter.cpp (the call table and the seccomp program),
// confine_listener.cpp (Watch, describe), confine_calls.cpp (paths as the
// tool sees them, to name what the kernel decides), confine_acts.cpp (the
// calls the keeper carries out on the tool's behalf); descriptor passing is
// in keeper_protocol.cpp.
#include "platform/linux/keeper_protocol.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::confine {

// What a confined tool may do with sockets: anything; unix sockets and TCP
// whose connect and bind Landlock refuses (ABI 4); unix sockets only.
enum class Network : unsigned char { allowed, tcp_by_landlock, unix_only };

// What this system can do; probed once (a short-lived child tries it).
struct Support {
    // The Landlock ABI in use, 0 when writes cannot be refused here.
    int landlock_abi = 0;
    // Whether refused writes can be named (seccomp user notification).
    bool names_paths = false;
    // Whether a tool's signals and abstract unix sockets stay within its run
    // (Landlock ABI 6).
    bool scopes = false;
    // One line, empty when all three work: why writes cannot be refused
    // here, or what a confined tool can still do.
    std::string reason;
    bool refuses() const noexcept { return landlock_abi > 0; }
};
const Support& support();
// The probe itself, not cached (tests run it under different filters).
Support probe();
// The reason where Landlock works at that ABI: seccomp_error is why user
// notification is refused, 0 when it works. Empty when nothing is missing.
std::string reason_for(int landlock_abi, int seccomp_error);

// Where a run may write.
struct Roots {
    std::vector<std::string> folders; // written beneath: the home, the run's TMPDIR
    std::vector<std::string> files;   // written themselves: device files, the run's terminal
};
// The device files every program may write (those that exist here):
// /dev/null, /dev/zero, /dev/full, /dev/tty.
std::vector<std::string> device_files();

class Plan;
struct ChildResult {
    int listener = -1;           // the notification descriptor, -1 when paths are not named
    int error = 0;               // errno of the step that failed, else 0
};
// In the freshly started (vfork), single-threaded child, right before exec: sets
// no_new_privs, restricts the process to the plan's roots and installs the
// notifying filter. Async-signal-safe: system calls only. On an error the
// child must not exec (it would run unconfined): report it and _exit.
ChildResult apply_in_child(const Plan& plan) noexcept;

// Everything the child needs, made before vfork so that the child only makes
// system calls: the Landlock ruleset (an open descriptor, closed on exec)
// and the seccomp program.
class Plan {
public:
    // Throws platform::Error when confinement is not supported here or a
    // folder cannot be opened; a missing file root is left out. Paths are
    // named where that works, unless name_paths is false.
    // Unless allow_network, the tool reaches no socket but unix ones: TCP
    // connect and bind are refused by Landlock (ABI 4), other families by
    // the filter, so a name lookup fails at once.
    static Plan prepare(const Roots& roots, bool name_paths = true, bool allow_network = false);
    Plan(Plan&&) noexcept;
    Plan& operator=(Plan&&) noexcept;
    ~Plan();

    // The roots with every link resolved, as the kernel will see them.
    const std::vector<std::string>& folders() const noexcept { return folders_; }
    const std::vector<std::string>& files() const noexcept { return files_; }
    int landlock_abi() const noexcept { return abi_; }
    Network network() const noexcept { return network_; }
    bool names_paths() const noexcept;

    struct Native;

private:
    Plan();
    friend ChildResult apply_in_child(const Plan& plan) noexcept;
    int ruleset_ = -1;
    int abi_ = 0;
    Network network_ = Network::allowed;
    std::vector<std::string> folders_;
    std::vector<std::string> files_;
    std::unique_ptr<Native> native_; // the seccomp program, at a stable address
    std::shared_ptr<const int> reads_; // the layer that confines reading, shared by plans
};

// Descriptor passing is written once, in the keeper protocol.
using lin::receive_descriptor;
using lin::send_descriptor;

// A write outside the roots: where, and what the tool tried.
struct Refusal {
    std::string path; // with every link of its folder resolved
    std::string what; // "open for writing", "remove", "rename", "make folder", ...
    bool operator==(const Refusal&) const = default;
};
struct Refusals {
    std::vector<Refusal> named; // the first ones, each once
    std::size_t more = 0;       // further ones, not named
    // Set when a refused write was in /dev/shm and the run has none of its
    // own: POSIX shared memory and semaphores cannot work there.
    bool shared_memory = false;
    // What it tried to reach outside its run ("TCP connect to 127.0.0.1:8080"),
    // the first ones, each once; further ones counted.
    std::vector<std::string> reached;
    std::size_t reached_more = 0;
    bool empty() const noexcept { return named.empty() && more == 0 && reached.empty() && reached_more == 0; }
};

// "the tool tried to write outside its home: P (open for writing, refused),
// Q (remove, refused) and 3 more", and a sentence on POSIX shared memory
// when that was refused; then "the tool tried to reach outside its run: ...";
// empty when there is none.
std::string describe(const Refusals& refusals);

// The supervisor's side of one run: owns the listener descriptor.
class Watch {
public:
    // At most max_named distinct refusals are named, the rest counted.
    Watch(int listener, const Plan& plan, std::size_t max_named = 5);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // Poll it for POLLIN; POLLHUP (or POLLERR) alone means every confined
    // process has ended.
    int fd() const noexcept { return listener_; }
    // Receives and answers one notification, if one is pending; never
    // waits for one. A tool that died meanwhile is no error. Every write
    // Landlock covers is let through to the kernel, which refuses the ones
    // outside; the changes it does not cover (mode, owner, times, extended
    // attributes; truncation before ABI 3) are carried out here on the
    // tool's behalf beneath the roots, and refused elsewhere.
    void handle_one() noexcept;
    // Handles every pending notification.
    void drain() noexcept;
    const Refusals& refusals() const noexcept { return refusals_; }

private:
    struct Seen;
    void record(std::string path, const char* what);
    void record_reach(std::string what);
    int listener_;
    int abi_;
    Network network_;
    std::vector<std::string> folders_;
    std::vector<std::string> files_;
    std::string own_credentials_; // the keeper's, which a tool's must equal for a call carried out
    std::size_t max_named_;
    Refusals refusals_;
    std::unique_ptr<Seen> seen_;
    std::vector<unsigned char> request_; // sized as the kernel says
    std::vector<unsigned char> response_;
};

} // namespace platform::confine
