#pragma once
// The suite's side of its keepers: one per lane, taken from a pool for one
// run at a time and given back after it, or retired when a tool tampered
// with it (a new one is started for the lane's next run).
//
// Invariants:
// - a keeper shares no memory with the suite: it is the suite's program
//   started again, in keeper mode;
// - it is tracked as the suite's child from its start until it is reaped,
//   so no sweep takes it for an orphan and its pid is never reused while
//   we may signal it;
// - every exchange with it has a deadline: sends do not block, and a keeper
//   that stops answering is looked at, continued or killed;
// - its stops, continuations and end come from the kernel as events (its
//   pidfd, and a thread waiting on that pidfd in waitid), never from
//   reading /proc on a clock; it is signalled through its pidfd.
#include "platform/linux/fd.h"
#include "platform/linux/keeper_protocol.h"
#include "platform/linux/orphans.h"
#include "platform/linux/spawn.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::lin {

// Why writes cannot be confined under keepers, or not named; nothing when
// both work.
std::optional<std::string> keeper_confinement_limit();
bool keeper_confinement_refuses();

struct StopWatch; // the kernel's reports of a keeper's stops (keeper.cpp)

struct KeeperConnection {
    pid_t pid = 0;
    Fd pidfd;             // readable once the keeper has exited
    Fd socket;            // ours, non-blocking
    std::string inbox;    // bytes of a report not yet whole
    bool broken = false;  // tampered with or out of step: retire it
    std::shared_ptr<StopWatch> stops;
};

// Whether keepers can be used here (Linux with /proc's lists of children).
bool keeper_available();

// A keeper of the pool that is still running and not stopped, or a new
// one; throws platform::Error when none can be started.
std::unique_ptr<KeeperConnection> acquire_keeper();

// A keeper started for the caller, never one of the pool: a retry after a
// failed send must not meet another keeper that is just as dead.
std::unique_ptr<KeeperConnection> start_fresh_keeper();

// Gives a keeper back to the pool, or retires it when it is broken.
void release_keeper(std::unique_ptr<KeeperConnection> keeper) noexcept;

// Sends one run with the tool's three descriptors; false when the keeper
// took none of it in time (it is then broken). Throws platform::Error,
// before anything is sent and with the keeper kept, for a run the keeper
// could not carry (see encode_run).
bool send_run(KeeperConnection& keeper, ResolvedCommand& command, const int fds[3], Clock::time_point until);

// Sends the word to end the tree now; false when it could not be sent.
bool send_end(KeeperConnection& keeper);

// Reads what reports have come, and into `descriptor` (when given) the
// tool's pidfd that comes with a started report. Once the keeper is gone
// (end of file) or out of step (a record no keeper sends), it is broken.
enum class ReportStream { open, gone, out_of_step };
ReportStream read_reports(KeeperConnection& keeper, std::vector<ReceivedReport>& reports, Fd* descriptor = nullptr);

// Readable when the kernel reported that the keeper stopped, was continued
// or exited, until keeper_stopped() takes the news.
int keeper_event_fd(const KeeperConnection& keeper);

// Whether the kernel's latest report shows the keeper stopped (SIGSTOP and
// the like, or a group stop under a tracer); clears keeper_event_fd().
bool keeper_stopped(KeeperConnection& keeper);

// Whether the keeper is held in a stop now: by a signal, or by a tracer
// (which the kernel does not report to us). Looked at once, when it did not
// answer in time, while it is an unreaped child of ours.
bool keeper_held_stopped(const KeeperConnection& keeper);

// Signals the keeper through its pidfd.
void signal_keeper(const KeeperConnection& keeper, int signal) noexcept;

// Kills the keeper and reaps it within `until`; its wait status if reaped.
std::optional<int> kill_keeper(KeeperConnection& keeper, Clock::time_point until);

// Reaps a keeper that is gone by itself, within `until`.
std::optional<int> reap_keeper(KeeperConnection& keeper, Clock::time_point until);

} // namespace platform::lin
