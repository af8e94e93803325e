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
//   that stops answering is looked at, continued or killed.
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

struct KeeperConnection {
    pid_t pid = 0;
    Fd socket;            // ours, non-blocking
    std::string inbox;    // bytes of a report not yet whole
    bool broken = false;  // tampered with or out of step: retire it
};

// Whether keepers can be used here (Linux with /proc's lists of children).
bool keeper_available();

// A keeper of the pool, or a new one; throws platform::Error when none can
// be started.
std::unique_ptr<KeeperConnection> acquire_keeper();

// Gives a keeper back to the pool, or retires it when it is broken.
void release_keeper(std::unique_ptr<KeeperConnection> keeper) noexcept;

// Sends one run with the tool's three descriptors; false when the keeper
// took none of it in time (it is then broken). Throws platform::Error,
// before anything is sent and with the keeper kept, for a run the keeper
// could not carry (see encode_run).
bool send_run(KeeperConnection& keeper, ResolvedCommand& command, const int fds[3], Clock::time_point until);

// Sends the word to end the tree now; false when it could not be sent.
bool send_end(KeeperConnection& keeper);

// Reads what reports have come. Once the keeper is gone (end of file) or
// out of step (a record no keeper sends), it is broken.
enum class ReportStream { open, gone, out_of_step };
ReportStream read_reports(KeeperConnection& keeper, std::vector<ReceivedReport>& reports);

// Whether the kernel shows the keeper stopped (by a signal or a tracer).
bool keeper_stopped(const KeeperConnection& keeper);

// Kills the keeper and reaps it within `until`; its wait status if reaped.
std::optional<int> kill_keeper(KeeperConnection& keeper, Clock::time_point until);

// Reaps a keeper that is gone by itself, within `until`.
std::optional<int> reap_keeper(KeeperConnection& keeper, Clock::time_point until);

} // namespace platform::lin
