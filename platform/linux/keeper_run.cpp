// A run under a keeper: next() decides, KeeperRun does what it says.
//
// Invariants:
// - a run ends with its tool: once the tool's own process exited (the
//   keeper's report, or the kernel's through the tool's pidfd), what it left
//   gets a second at most to close the output, then is ended; the time limit
//   counts the tool's time only;
// - every state has a deadline: the keeper gets a moment to say whether the
//   tool started, to report the tool's end once the kernel saw it, and to end
//   the tree once asked; then it is looked at and killed, the suite sweeps
//   what came to it, and what is left is named;
// - the tool's status is its own, or marked unknown: never the keeper's;
// - what the keeper's end is blamed on is what it was: a kill (only a tool
//   can), a stop, silence, or its own end.
#include "platform/linux/keeper_run.h"

#include "platform/error.h"
#include "platform/linux/keeper.h"
#include "platform/linux/orphans.h"
#include "platform/linux/run_reading.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <poll.h>
#include <sys/wait.h>

namespace platform::lin {

namespace keeper_run {

bool live(State state) {
    return state == State::starting || state == State::running || state == State::exiting ||
           state == State::outlived || state == State::ending;
}

Step next(State state, Event event) {
    const Step unexpected{live(state) ? State::lost : state, Action::protocol_error};
    const Step stay{state, Action::none};
    switch (event) {
    case Event::started:
        if (state == State::starting) return {State::running, Action::none};
        // Asked to end before it said: the report was on its way.
        if (state == State::ending) return stay;
        return unexpected;
    case Event::start_failed:
        if (state == State::starting) return {State::not_started, Action::drain};
        // Asked to end before it said, the keeper reads that word as the
        // start of the next request: it is out of step.
        if (state == State::ending) return {State::not_started, Action::drain_broken};
        return unexpected;
    case Event::tool_exited:
        if (state == State::running || state == State::exiting) return {State::outlived, Action::leftover_grace};
        if (state == State::ending) return stay;
        return unexpected;
    case Event::tree_ended:
        if (live(state) && state != State::starting) return {State::ended, Action::drain};
        return unexpected;
    case Event::tool_gone:
        if (state == State::running) return {State::exiting, Action::await_report};
        // The kernel's word after the keeper's, or while the tree is ended.
        if (state == State::exiting || state == State::outlived || state == State::ending) return stay;
        return unexpected;
    case Event::keeper_stopped:
        if (live(state)) return {state, Action::continue_keeper};
        return unexpected;
    case Event::stopped_again:
        if (live(state)) return {State::lost, Action::kill_keeper};
        return unexpected;
    case Event::keeper_gone:
        if (live(state)) return {State::lost, Action::reap_keeper};
        return unexpected;
    case Event::out_of_step:
        if (live(state)) return {State::lost, Action::protocol_error};
        return unexpected;
    case Event::end_wanted:
        if (state == State::ending || !live(state)) return stay;
        return {State::ending, Action::send_end};
    case Event::output_closed:
        if (state == State::outlived) return {state, Action::begin_end};
        // The tool may close its streams and run on; the other states wait
        // for a report or drain anyway.
        return stay;
    case Event::start_over:
        if (state == State::starting) return {State::lost, Action::kill_keeper};
        return unexpected;
    case Event::answer_over:
        if (state == State::exiting) return {State::lost, Action::kill_keeper};
        return unexpected;
    case Event::grace_over:
        if (state == State::outlived) return {state, Action::begin_end};
        return unexpected;
    case Event::unanswered:
        if (state == State::ending) return {State::lost, Action::kill_keeper};
        return unexpected;
    case Event::stop_grace_over:
        if (state == State::ending) return stay;
        if (live(state)) return {state, Action::begin_end};
        return unexpected;
    case Event::adopted:
        if (state == State::lost) return {State::swept, Action::sweep};
        return unexpected;
    }
    return unexpected;
}

} // namespace keeper_run

namespace {

// The oldest child of `pid` (an unreaped child of ours, so the number is
// its own), which the kernel lists first; 0 when it has none.
pid_t first_child(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", static_cast<long>(pid), static_cast<long>(pid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return 0;
    long child = 0;
    if (std::fscanf(file, "%ld", &child) != 1) child = 0;
    std::fclose(file);
    return static_cast<pid_t>(child);
}

using keeper_run::Action;
using keeper_run::Event;
using keeper_run::State;

// How long a keeper may take to say whether the tool started.
constexpr auto start_grace = std::chrono::seconds(10);
// How long a keeper may take to report the tool's end once the kernel said
// it, and to end its tree and report once asked.
constexpr auto keeper_answer_grace = std::chrono::seconds(2);
// How long what a tool left behind may hold its output once the tool itself
// has exited, before it is ended.
constexpr auto leftover_grace = std::chrono::seconds(1);
// How long reaping a killed keeper and sweeping its tree may take.
constexpr auto keeper_kill_grace = std::chrono::seconds(1);
constexpr auto sweep_grace = std::chrono::seconds(1);

class KeeperRun final : public Reading {
public:
    KeeperRun(KeeperConnection& keeper, const RunLimits& limits, Clock::time_point started, Fd& out, Fd& err,
              ProcessOutput& result)
        : Reading(limits, started, out, err, result), keeper_(keeper), entry_(), registration_(entry_) {
        state_deadline_ = started + start_grace;
        hold_deadline(true);
    }

    bool start_failed() const { return start_error_ != 0; }

    // Reads the output and the keeper's reports until the tree is confirmed
    // ended; throws platform::Error when the tool could not be started.
    void run() {
        const int wake_fd = wake().read;
        for (;;) {
            const auto now = Clock::now();
            if (entry_.end_requested && !ending_run()) stop(Stopped::ended, OutputStream::out, now);
            int timeout = tick(now);
            if (live()) {
                if (!outputs_open() && !output_closed_seen_) {
                    output_closed_seen_ = true;
                    on(Event::output_closed, now);
                    continue;
                }
                if (has_deadline() && now >= state_deadline_) {
                    on(deadline_event(), now);
                    continue;
                }
                if (keeper_news_) {
                    keeper_news_ = false;
                    if (keeper_stopped(keeper_)) {
                        // The first time, the keeper is continued so that it
                        // ends the tree and reports the tool's own status; a
                        // second time, it is killed.
                        if (result_.supervision == Supervision::intact) result_.supervision = Supervision::stopped;
                        on(stops_++ == 0 ? Event::keeper_stopped : Event::stopped_again, now);
                        continue;
                    }
                }
                if (tool_news_) {
                    tool_news_ = false;
                    tool_pidfd_.reset();
                    on(Event::tool_gone, now);
                    continue;
                }
                if (end_after_stop_) {
                    if (now >= *end_after_stop_) {
                        end_after_stop_.reset();
                        on(Event::stop_grace_over, now);
                        continue;
                    }
                    timeout = shortest(timeout, millis_until(*end_after_stop_, now));
                }
                if (has_deadline()) timeout = shortest(timeout, millis_until(state_deadline_, now));
            } else if (state_ == State::lost) {
                adopt_tool_status();
                if (status_seen_ || ending_run() || now >= adopt_until_) {
                    on(Event::adopted, now);
                    continue;
                }
                timeout = shortest(timeout, 10);
            } else if (!outputs_open()) {
                break; // ended, not_started or swept, and drained
            }

            pollfd polls[6];
            int index[6];
            int count = 0;
            add_polls(polls, index, count);
            if (live()) {
                polls[count] = {keeper_.socket.get(), POLLIN, 0};
                index[count++] = socket_index;
                // The kernel's word that the keeper stopped (or went on).
                polls[count] = {keeper_event_fd(keeper_), POLLIN, 0};
                index[count++] = keeper_news_index;
                // And that the tool's own process ended.
                if (tool_pidfd_.get() >= 0) {
                    polls[count] = {tool_pidfd_.get(), POLLIN, 0};
                    index[count++] = tool_news_index;
                }
            }
            if (!ending_run()) {
                polls[count] = {wake_fd, POLLIN, 0};
                index[count++] = wake_index;
            }
            const int ready = ::poll(polls, static_cast<nfds_t>(count), timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                fail_reads();
                continue;
            }
            for (int k = 0; k < count; ++k) {
                if (polls[k].revents == 0) continue;
                if (index[k] == wake_index) stop(Stopped::ended, OutputStream::out, Clock::now());
                else if (index[k] == socket_index) take_reports();
                else if (index[k] == keeper_news_index) keeper_news_ = true;
                else if (index[k] == tool_news_index) tool_news_ = true;
                else read_ready(index[k], Clock::now());
            }
        }
        registration_.release();
        if (start_error_ != 0) throw Error::from_os(start_error_);
    }

private:
    static constexpr int socket_index = -1;
    static constexpr int wake_index = -2;
    static constexpr int keeper_news_index = -3;
    static constexpr int tool_news_index = -4;

    static int shortest(int a, int b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); }

    bool live() const { return keeper_run::live(state_); }

    // The states that wait for the keeper or a grace on a clock of their
    // own (running has the time limit, which Reading keeps).
    bool has_deadline() const {
        return state_ == State::starting || state_ == State::exiting || state_ == State::outlived ||
               state_ == State::ending;
    }

    Event deadline_event() const {
        switch (state_) {
        case State::starting: return Event::start_over;
        case State::exiting: return Event::answer_over;
        case State::outlived: return Event::grace_over;
        default: return Event::unanswered;
        }
    }

    void on(Event event, Clock::time_point now) {
        const State before = state_;
        const keeper_run::Step step = keeper_run::next(state_, event);
        state_ = step.state;
        // The limit is the tool's own time: it fires once the tool is known
        // to run; a keeper held before it could say so meets its start
        // deadline, and the tool's time is then no one's to count.
        if (before == State::starting && state_ == State::running) hold_deadline(false);
        else if (before == State::starting && state_ != State::starting) forget_deadline();
        switch (step.action) {
        case Action::none: break;
        case Action::await_report:
            // The tool's own time is over, whatever the keeper says next.
            forget_deadline();
            state_deadline_ = now + keeper_answer_grace;
            break;
        case Action::leftover_grace:
            // Only the tool's own time counts against the limit; what it
            // left gets a short grace to close its output, then is ended.
            forget_deadline();
            state_deadline_ = now + leftover_grace;
            // Closed already, the output says so at once.
            output_closed_seen_ = false;
            break;
        case Action::begin_end: begin_end(now); break; // on_end() takes it on
        case Action::send_end:
            state_deadline_ = now + keeper_answer_grace;
            if (!send_end(keeper_)) on(Event::keeper_gone, now);
            break;
        case Action::drain_broken: keeper_.broken = true; [[fallthrough]];
        case Action::drain: begin_end(now); break;
        case Action::continue_keeper:
            signal_keeper(keeper_, SIGCONT);
            // The kernel tells us at once, often before the tool's next step:
            // the tool gets a moment to end by itself (its status is then its
            // own, as when the keeper is killed), then the tree is ended.
            end_after_stop_ = now + read_after_end;
            break;
        case Action::reap_keeper: lose_keeper(Loss::gone, before, now); break;
        case Action::kill_keeper: lose_keeper(Loss::silent, before, now); break;
        case Action::sweep: sweep(); break;
        case Action::protocol_error:
            if (keeper_run::live(before)) lose_keeper(Loss::out_of_step, before, now);
            else keeper_.broken = true; // the run is over; the keeper is not used again
            break;
        }
    }

    void on_end(Clock::time_point now) override { on(Event::end_wanted, now); }
    pid_t tree_root() const override { return keeper_.pid; }
    bool root_ended_here() const override { return false; }

    void take_reports() {
        std::vector<ReceivedReport> reports;
        Fd pidfd;
        const ReportStream stream = read_reports(keeper_, reports, &pidfd);
        const auto now = Clock::now();
        for (const ReceivedReport& received : reports) {
            const Report& report = received.report;
            switch (report.kind) {
            case ReportKind::started:
                if (report.value != 0) {
                    start_error_ = report.value;
                    on(Event::start_failed, now);
                } else {
                    tool_ = static_cast<pid_t>(report.number);
                    // A status a sweep kept under this number was another process's.
                    (void)take_swept_status(tool_);
                    tool_pidfd_ = std::move(pidfd);
                    on(Event::started, now);
                }
                break;
            case ReportKind::exited:
                status_seen_ = true;
                result_.status = exit_status(report.value);
                on(Event::tool_exited, now);
                break;
            case ReportKind::refused: result_.refused_writes = received.text; break;
            case ReportKind::leftovers: result_.leftover_names = received.text; break;
            case ReportKind::ended:
                status_seen_ = true;
                result_.status = exit_status(report.value);
                result_.leftovers += static_cast<std::size_t>(std::max<std::int64_t>(report.number, 0));
                on(Event::tree_ended, now);
                break;
            }
        }
        if (stream == ReportStream::gone) on(Event::keeper_gone, now);
        else if (stream == ReportStream::out_of_step) on(Event::out_of_step, now);
    }

    enum class Loss {
        gone,        // its socket ended: it died, by a kill or by itself
        silent,      // it did not answer in time, or was stopped twice: it is killed
        out_of_step, // it sent what no keeper sends: it is killed
    };

    // The keeper is gone, or is to be. Once it is reaped, its tree belongs
    // to the suite: the tool is given a moment to end by itself (its status
    // is then its own), then everything that came to the suite is swept.
    void lose_keeper(Loss loss, State before, Clock::time_point now) {
        keeper_.broken = true;
        end_after_stop_.reset();
        tool_pidfd_.reset();
        Supervision blame = Supervision::failed;
        std::optional<int> status;
        if (loss == Loss::gone) {
            status = reap_keeper(keeper_, now + keeper_kill_grace);
            // Every signal but SIGKILL and SIGSTOP is blocked in a keeper:
            // a kill is the tool's doing (or something as hostile); any other
            // end is the keeper's own.
            if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) blame = Supervision::killed;
            else if (tool_ <= 0) blame = Supervision::failed_early;
        } else if (loss == Loss::silent) {
            // Held in a stop (by a signal or a tracer), or only slow: a keeper
            // still ending a tree that will not die is not blamed, what is
            // left is named.
            if (keeper_held_stopped(keeper_)) blame = Supervision::stopped;
            // Held before it said the tool started: its oldest child is the
            // tool, which comes to the suite with its status when it is killed.
            if (before == State::starting && tool_ <= 0) tool_ = first_child(keeper_.pid);
            else if (before == State::ending) blame = Supervision::intact;
            else blame = Supervision::unanswering;
        }
        if (!status) {
            signal_keeper(keeper_, SIGCONT);
            status = kill_keeper(keeper_, Clock::now() + keeper_kill_grace);
        }
        if (result_.supervision == Supervision::intact) result_.supervision = blame;
        // Not reaped: its tree is not ours yet, and the sweep can only try.
        if (!status) result_.unended.push_back(keeper_.pid);
        // A tool that started gets a moment to end by itself; none that did not.
        adopt_until_ = (status && !ending_run() && tool_ > 0) ? Clock::now() + read_after_end : Clock::now();
    }

    // The tool became the suite's child when its keeper went.
    void adopt_tool_status() {
        if (status_seen_ || tool_ <= 0) return;
        if (const auto status = adopt_child_status(tool_)) {
            status_seen_ = true;
            result_.status = exit_status(*status);
        }
    }

    void sweep() {
        const Sweep sweep = sweep_orphans(Clock::now() + sweep_grace);
        result_.unended.insert(result_.unended.end(), sweep.unended.begin(), sweep.unended.end());
        std::size_t ended = sweep.ended;
        if (!status_seen_ && tool_ > 0) {
            if (const auto status = take_swept_status(tool_)) {
                status_seen_ = true;
                result_.status = exit_status(*status);
                // The sweep ended the tool itself: it is no leftover.
                if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL && ended > 0) --ended;
            }
        }
        if (!status_seen_) result_.status_known = false;
        result_.leftovers += ended;
        begin_end(Clock::now());
    }

    KeeperConnection& keeper_;
    WokenEntry entry_;
    detail::RunRegistration registration_;
    State state_ = State::starting;
    pid_t tool_ = 0;
    Fd tool_pidfd_; // readable once the tool's own process has exited
    int start_error_ = 0;
    bool status_seen_ = false; // result_.status is the tool's own
    int stops_ = 0;            // times the keeper was seen stopped
    Clock::time_point state_deadline_{}; // of the state, where it has one
    bool output_closed_seen_ = false;
    bool keeper_news_ = false; // the keeper's event descriptor was readable
    bool tool_news_ = false;   // the tool's pidfd was readable
    std::optional<Clock::time_point> end_after_stop_; // a continued keeper's tool ends by itself until then
    Clock::time_point adopt_until_{};
};

} // namespace

ProcessOutput read_keeper_run(KeeperConnection& keeper, const RunLimits& limits, Clock::time_point started, Fd& out,
                              Fd& err) {
    ProcessOutput result;
    KeeperRun run(keeper, limits, started, out, err, result);
    try {
        run.run();
    } catch (...) {
        // A tool that could not be started fails its run, not its keeper.
        if (!run.start_failed()) keeper.broken = true;
        throw;
    }
    return result;
}

ProcessOutput run_under_keeper(ResolvedCommand& command, const RunLimits& limits, Clock::time_point started) {
    ToolPipes pipes;
    auto keeper = acquire_keeper();
    struct GiveBack {
        std::unique_ptr<KeeperConnection>& keeper;
        ~GiveBack() { release_keeper(std::move(keeper)); }
    } give_back{keeper};
    const int fds[3] = {pipes.in.read.get(), pipes.out.write.get(), pipes.err.write.get()};
    if (!send_run(*keeper, command, fds, Clock::now() + keeper_answer_grace)) {
        // It took nothing: it is retired, and the run goes to a keeper
        // started for it (an idle one may be just as dead).
        release_keeper(std::move(keeper));
        keeper = start_fresh_keeper();
        if (!send_run(*keeper, command, fds, Clock::now() + keeper_answer_grace)) throw Error::from_os(EPIPE);
    }
    pipes.close_childs_ends();
    return read_keeper_run(*keeper, limits, started, pipes.out.read, pipes.err.read);
}

} // namespace platform::lin
