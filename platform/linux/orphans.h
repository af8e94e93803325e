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
#include "platform/linux/fd.h"
#include "platform/linux/wait_clock.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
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

// The wait status a sweep reaped for `pid`, taken once.
std::optional<int> take_swept_status(pid_t pid);

// Ends every process that holds one of the given pipes open (a descendant
// that left the tree another way and still holds a run's output). Each is
// signalled through a pidfd opened before it is confirmed to hold a pipe,
// never by its number.
void kill_pipe_holders(const ino_t* pipes, std::size_t count) noexcept;

} // namespace platform::lin
