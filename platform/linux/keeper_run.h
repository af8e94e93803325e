#pragma once
// A run under a keeper, as a state machine: the keeper's reports, the
// kernel's word on the tool and the keeper, and the clocks are events, and
// one pure function says, for each state and event, the next state and what
// to do. Every state has a deadline of its own (the time limit, a grace, or
// the keeper's answer), so no event that is missed makes a wait endless; an
// event a state does not expect is a protocol error: a keeper that still
// owns the run is killed, and none is used again.
#include "platform/linux/fd.h"
#include "platform/linux/keeper.h"
#include "platform/linux/spawn.h"
#include "platform/linux/wait_clock.h"
#include "platform/process.h"

namespace platform::lin::keeper_run {

enum class State {
    starting,    // the run was sent; the keeper has not said whether the tool started
    running,     // the tool runs
    exiting,     // the kernel says the tool exited; the keeper has not said so yet
    outlived,    // the tool exited; what it left holds its output, for a grace at most
    ending,      // the keeper was asked to end the tree and has not confirmed it
    ended,       // the keeper confirmed the tree ended; the output drains
    not_started, // the tool could not be started; the output drains
    lost,        // the keeper is gone; the tool gets a moment to end by itself
    swept,       // what came to the suite was swept; the output drains
};
constexpr int state_count = 9;

enum class Event {
    started,         // report: the tool runs
    start_failed,    // report: it could not be started
    tool_exited,     // report: the tool's own process ended
    tree_ended,      // report: the keeper ended the tree
    tool_gone,       // the kernel: the tool's own process ended (its pidfd)
    keeper_stopped,  // the kernel: the keeper is stopped
    stopped_again,   // the kernel: the keeper, continued once, is stopped again
    keeper_gone,     // the keeper's socket reached its end
    out_of_step,     // the keeper sent what no keeper sends
    end_wanted,      // a limit, the end of the suite, or the tool's end
    output_closed,   // both output pipes reached their end
    start_over,      // the keeper did not say in time whether the tool started
    answer_over,     // the keeper did not report the tool's end in time
    grace_over,      // what the tool left still holds its output
    unanswered,      // the keeper did not confirm the end in time
    stop_grace_over, // a continued keeper's tool did not end by itself in time
    adopted,         // lost: the tool's end was seen, or its moment passed
};
constexpr int event_count = 17;

enum class Action {
    none,
    await_report,  // the tool's time is over; the keeper's report has a deadline
    leftover_grace, // the tool's time is over; what it left gets a grace
    begin_end,     // start ending the run (which asks the keeper to end the tree)
    send_end,      // ask the keeper to end the tree, within a deadline
    drain,         // read what is left of the output, a second at most
    drain_broken,  // the same; the keeper read the word to end as a request
    continue_keeper, // continue it, and give the tool a moment to end by itself
    reap_keeper,   // it is gone by itself: reap it, and tell whose doing that was
    kill_keeper,   // it does not answer: kill it, and tell how it was
    sweep,         // end what came to the suite
    protocol_error, // an event the state does not expect: the keeper is ended
};

struct Step {
    State state;
    Action action;
    bool operator==(const Step&) const = default;
};

// The one transition function.
Step next(State state, Event event);

// Whether the keeper still owns the run and has not confirmed its end.
bool live(State state);

} // namespace platform::lin::keeper_run

namespace platform::lin {

// Runs the command under a keeper of the pool (or a new one); throws
// platform::Error when the tool could not be started.
ProcessOutput run_under_keeper(ResolvedCommand& command, const RunLimits& limits, Clock::time_point started);

// Reads a run already sent to `keeper` to its end: `out` and `err` are the
// read ends of the tool's output pipes. For tests of what a keeper does.
ProcessOutput read_keeper_run(KeeperConnection& keeper, const RunLimits& limits, Clock::time_point started, Fd& out,
                              Fd& err);

} // namespace platform::lin
