#pragma once
// The suite's own children, and the suite as the subreaper of last resort:
// when a tool kills or stops the keeper that owns its tree, the keeper is
// ended and that tree comes to the suite, which ends and reaps it here.
//
// Invariants:
// - every child the suite starts on purpose is tracked from before anyone
//   could sweep it (it is started under children_mutex()) until it is reaped;
// - a sweep signals only untracked, unreaped children of ours, whose pids
//   cannot have been reused;
// - a sweep waits for the ends it caused on pidfds, gives up at its
//   deadline and names what it could not end.
// - a process that holds a run's output is ended only when it descends from
//   that run (or from an orphan that came to the suite); one handed the
//   output from outside is left alone and named.
// - an untracked child is reaped only under children_mutex(), by a sweep
//   or by the run that adopts it as its tool, so no status is lost between
//   them.
#include "platform/linux/fd.h"
#include "platform/linux/wait_clock.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::lin {

// A pidfd for `pid`, which must be an unreaped child of ours (so the
// number is still that child's); an empty Fd when none can be opened.
Fd open_child_pidfd(pid_t pid) noexcept;

// Waits, in poll, until the process of every pidfd has exited or `until`
// passes; true when all have.
bool wait_exits(const int* pidfds, std::size_t count, Clock::time_point until) noexcept;

// Makes the suite the subreaper of its descendants (once).
void become_subreaper() noexcept;

// Held while a child is started and tracked, and during a sweep.
std::mutex& children_mutex();
void track_child(pid_t pid);   // under children_mutex()
void untrack_child(pid_t pid); // after the child was reaped

struct Sweep {
    std::size_t ended = 0;     // processes killed by the sweep
    std::vector<long> unended; // still there at the deadline
};

// Kills and reaps every untracked child of the suite, round after round as
// their children come to it in turn, until none is left or `until` passes.
Sweep sweep_orphans(Clock::time_point until);

// The wait statuses sweeps reaped, until the run whose tool it was takes
// it: at most `capacity`, the oldest forgotten first to make room. A
// status recorded again for the same pid replaces the earlier one and is
// the newest.
class SweptStatuses {
public:
    explicit SweptStatuses(std::size_t capacity) : capacity_(capacity) {}
    void record(pid_t pid, int status);
    std::optional<int> take(pid_t pid);
    std::size_t size() const { return by_pid_.size(); }

private:
    struct Entry {
        std::uint64_t order;
        int status;
    };
    std::size_t capacity_;
    std::uint64_t next_ = 0;
    std::map<pid_t, Entry> by_pid_;
    std::map<std::uint64_t, pid_t> by_order_;
};

// The wait status a sweep reaped for `pid`, taken once.
std::optional<int> take_swept_status(pid_t pid);

// The status of `pid`, a process that came to the suite when its keeper
// went, once it has ended: reaped here (under children_mutex()), or taken
// from what a sweep reaped when it is no child of ours any more. Nothing
// while it runs.
std::optional<int> adopt_child_status(pid_t pid);

// The name the kernel gives the process (its "comm"), in printable ASCII
// only, as the process chose it; "?" when it cannot be read.
std::string process_name(pid_t pid);

// Looks at every process that holds one of the given pipes open. Those of
// the run, the descendants of `root` (an unreaped child of ours, or 0) and
// of the orphans that came to the suite, are ended: each is signalled
// through a pidfd opened before it is confirmed to hold a pipe, never by
// its number; `root` itself only when `end_root`. The others were handed
// the pipe from outside the run: they are left alone, and named in
// `outside` ("pid N (name)") when it is given.
void kill_pipe_holders(const ino_t* pipes, std::size_t count, pid_t root, bool end_root,
                       std::vector<std::string>* outside = nullptr) noexcept;

} // namespace platform::lin
