// A run under a keeper: its transition function over every state and event,
// and a keeper that ends by itself before the tool started, blamed as such.
#include "platform/linux/keeper_run.h"

#include "platform/linux/keeper.h"
#include "platform/linux/keeper_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace {

using namespace platform::lin;
using namespace platform::lin::keeper_run;

constexpr State S = State::starting, R = State::running, X = State::exiting, O = State::outlived,
                E = State::ending, D = State::ended, N = State::not_started, L = State::lost, W = State::swept;
constexpr std::array<State, state_count> states = {S, R, X, O, E, D, N, L, W};

// A state's own next step for an event it does not expect: a keeper that
// still owns the run (before it confirmed the end) is lost; once the run is
// over, the state stays.
constexpr bool owned(State state) { return state == S || state == R || state == X || state == O || state == E; }
constexpr Step pe(State state) { return {owned(state) ? L : state, Action::protocol_error}; }
constexpr Step stay(State state) { return {state, Action::none}; }

struct Row {
    Event event;
    std::array<Step, state_count> steps; // in the order of `states`
};

TEST(KeeperRunTransitions, EveryStateAndEvent) {
    using A = Action;
    const Row rows[] = {
        {Event::started, {{{R, A::none}, pe(R), pe(X), pe(O), stay(E), pe(D), pe(N), pe(L), pe(W)}}},
        {Event::start_failed,
         {{{N, A::drain}, pe(R), pe(X), pe(O), {N, A::drain_broken}, pe(D), pe(N), pe(L), pe(W)}}},
        {Event::tool_exited,
         {{pe(S), {O, A::leftover_grace}, {O, A::leftover_grace}, pe(O), stay(E), pe(D), pe(N), pe(L), pe(W)}}},
        {Event::tree_ended,
         {{pe(S), {D, A::drain}, {D, A::drain}, {D, A::drain}, {D, A::drain}, pe(D), pe(N), pe(L), pe(W)}}},
        {Event::tool_gone, {{pe(S), {X, A::await_report}, stay(X), stay(O), stay(E), pe(D), pe(N), pe(L), pe(W)}}},
        {Event::keeper_stopped,
         {{{S, A::continue_keeper}, {R, A::continue_keeper}, {X, A::continue_keeper}, {O, A::continue_keeper},
           {E, A::continue_keeper}, pe(D), pe(N), pe(L), pe(W)}}},
        {Event::stopped_again,
         {{{L, A::kill_keeper}, {L, A::kill_keeper}, {L, A::kill_keeper}, {L, A::kill_keeper},
           {L, A::kill_keeper}, pe(D), pe(N), pe(L), pe(W)}}},
        {Event::keeper_gone,
         {{{L, A::reap_keeper}, {L, A::reap_keeper}, {L, A::reap_keeper}, {L, A::reap_keeper},
           {L, A::reap_keeper}, pe(D), pe(N), pe(L), pe(W)}}},
        {Event::out_of_step, {{pe(S), pe(R), pe(X), pe(O), pe(E), pe(D), pe(N), pe(L), pe(W)}}},
        {Event::end_wanted,
         {{{E, A::send_end}, {E, A::send_end}, {E, A::send_end}, {E, A::send_end}, stay(E), stay(D), stay(N),
           stay(L), stay(W)}}},
        {Event::output_closed,
         {{stay(S), stay(R), stay(X), {O, A::begin_end}, stay(E), stay(D), stay(N), stay(L), stay(W)}}},
        {Event::start_over, {{{L, A::kill_keeper}, pe(R), pe(X), pe(O), pe(E), pe(D), pe(N), pe(L), pe(W)}}},
        {Event::answer_over, {{pe(S), pe(R), {L, A::kill_keeper}, pe(O), pe(E), pe(D), pe(N), pe(L), pe(W)}}},
        {Event::grace_over, {{pe(S), pe(R), pe(X), {O, A::begin_end}, pe(E), pe(D), pe(N), pe(L), pe(W)}}},
        {Event::unanswered, {{pe(S), pe(R), pe(X), pe(O), {L, A::kill_keeper}, pe(D), pe(N), pe(L), pe(W)}}},
        {Event::stop_grace_over,
         {{{S, A::begin_end}, {R, A::begin_end}, {X, A::begin_end}, {O, A::begin_end}, stay(E), pe(D), pe(N),
           pe(L), pe(W)}}},
        {Event::adopted, {{pe(S), pe(R), pe(X), pe(O), pe(E), pe(D), pe(N), {W, A::sweep}, pe(W)}}},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(event_count)) << "an event without its row";
    for (State state : states) EXPECT_EQ(live(state), owned(state)) << static_cast<int>(state);
    for (int e = 0; e < event_count; ++e) {
        const Row& row = rows[e];
        ASSERT_EQ(static_cast<int>(row.event), e) << "rows in the order of the events";
        for (int i = 0; i < state_count; ++i) {
            const Step got = next(states[i], row.event);
            EXPECT_EQ(got.state, row.steps[i].state) << "event " << e << ", state " << i;
            EXPECT_EQ(got.action, row.steps[i].action) << "event " << e << ", state " << i;
        }
    }
}

// A keeper that reads a request no suite sends ends by itself: no tool ran,
// and the run says so instead of blaming a tool.
TEST(KeeperRun, AKeeperThatEndsBeforeTheToolStartedIsBlamedForItself) {
    if (!keeper_available()) GTEST_SKIP() << "no keepers here: /proc lists no children";
    auto keeper = start_fresh_keeper();
    Pipe in, out, err;
    open_pipe(in);
    open_pipe(out);
    open_pipe(err);
    RunHeader header;
    header.magic = 0; // no keeper takes this for a run
    const int fds[3] = {in.read.get(), out.write.get(), err.write.get()};
    ASSERT_EQ(send_with_descriptors(keeper->socket.get(), &header, sizeof header, fds, 3),
              static_cast<ssize_t>(sizeof header));
    in = {};
    out.write.reset();
    err.write.reset();
    const platform::ProcessOutput result =
        read_keeper_run(*keeper, {}, std::chrono::steady_clock::now(), out.read, err.read);
    EXPECT_EQ(result.supervision, platform::Supervision::failed_early);
    EXPECT_FALSE(result.status_known);
    EXPECT_TRUE(result.unended.empty());
    release_keeper(std::move(keeper));
}

} // namespace
