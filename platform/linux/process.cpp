// run_process on Linux: the tool's output read within its limits, and its
// whole tree ended when the run ends, under a keeper, or as a process group
// with keepers off (the benchmarks' bare spawns) or where /proc lists no
// children.
//
// Invariants:
// - a run under a keeper ends with its tool: once the keeper reports the
//   tool's own process exited, what it left gets a second at most to close
//   the output, then is ended; the time limit counts the tool's time only;
// - every wait has a deadline once the run is being ended: the keeper gets
//   a moment to end the tree and report, then it is continued and killed,
//   then the suite sweeps what came to it, then what is left is named;
// - a pid is signalled only while it is an unreaped child of ours, or its
//   group while the leader is (bare runs);
// - the tool's status is its own, or marked unknown: never the keeper's.
#include "platform/process.h"

#include "platform/error.h"
#include "platform/linux/fd.h"
#include "platform/linux/keeper.h"
#include "platform/linux/orphans.h"
#include "platform/linux/spawn.h"
#include "platform/run_registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

using namespace lin;
using namespace std::chrono_literals;

// After a child's tree was ended, its pipes are read this much longer at
// most: whatever it wrote before is still in them, and a descendant that
// escaped the tree may hold them open for ever.
constexpr auto read_after_end = 1s;
// When, in that second, descendants that escaped are looked for: first when
// the pipes are still open a moment after the end (usually they close with
// the tree), then again now and then.
constexpr auto first_scan_after = 50ms;
constexpr auto rescan_interval = 100ms;
// How long what a tool left behind may hold its output once the tool itself
// has exited, before it is ended.
constexpr auto leftover_grace = 1s;
// How long a keeper gets to end its tree and report, once asked.
constexpr auto keeper_end_grace = 2s;
// How long reaping a killed keeper and sweeping its tree may take.
constexpr auto keeper_kill_grace = 1s;
constexpr auto sweep_grace = 1s;
// How long end_running_processes waits for every run to confirm its end:
// the sum of the steps above, and a little more.
constexpr auto ending_grace = std::chrono::milliseconds(5000);

std::atomic<bool> keepers_wanted{true};

// Becomes readable for good once the process is ending, so that every run
// waiting in poll notices at once.
struct Wake {
    std::once_flag once;
    int read = -1;
    int write = -1;
};

Wake& wake() {
    static Wake* const instance = new Wake;
    std::call_once(instance->once, [] {
        Pipe pipe;
        open_pipe(pipe);
        if (::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK) != 0) throw Error::from_os(errno);
        instance->read = pipe.read.release();
        instance->write = pipe.write.release();
    });
    return *instance;
}

void wake_all() noexcept {
    const char byte = 1;
    (void)!::write(wake().write, &byte, 1);
}

int millis_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

ExitStatus exit_status(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) result.code = static_cast<std::int32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

ino_t inode_of(const Fd& fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return 0;
    return st.st_ino;
}

// The part every run shares: both output pipes read to their end within the
// output limit, the time limit, and a second after the tree was ended.
class Reading {
public:
    Reading(const RunLimits& limits, Clock::time_point started, Fd& out, Fd& err, ProcessOutput& result)
        : result_(result) {
        if (limits.timeout && *limits.timeout < std::chrono::hours(24 * 365 * 100))
            deadline_ = started + std::chrono::ceil<Clock::duration>(*limits.timeout);
        if (limits.output_limit)
            limit_ = static_cast<std::size_t>(std::min<std::uint64_t>(*limits.output_limit, SIZE_MAX));
        fds_[0] = &out;
        fds_[1] = &err;
        pipes_[0] = inode_of(out);
        pipes_[1] = inode_of(err);
        sinks_[0] = &result.out;
        sinks_[1] = &result.err;
    }

    bool outputs_open() const { return fds_[0]->get() >= 0 || fds_[1]->get() >= 0; }
    // The time limit is the tool's own: once it has exited, what it left
    // is not timed against it.
    void forget_deadline() { deadline_.reset(); }
    bool ending_run() const { return end_started_; }

    // Records why the run ends (the first reason stays) and starts ending it.
    void stop(Stopped why, OutputStream stream, Clock::time_point now) {
        if (result_.stopped == Stopped::no) {
            result_.stopped = why;
            result_.over_limit = stream;
        }
        begin_end(now);
    }

    // From here on the output is read for a second at most.
    void begin_end(Clock::time_point now) {
        if (end_started_) return;
        end_started_ = true;
        read_until_ = now + read_after_end;
        next_scan_ = now + first_scan_after;
        on_end(now);
    }

    // Checks the clocks: the time limit, the second of reading after the end,
    // the scans for escaped holders of the pipes. Returns the poll timeout
    // for them (-1: none).
    int tick(Clock::time_point now) {
        if (!end_started_ && deadline_ && now >= *deadline_) stop(Stopped::timeout, OutputStream::out, now);
        if (!end_started_) return deadline_ ? millis_until(*deadline_, now) : -1;
        if (!outputs_open()) return -1;
        if (now >= read_until_) {
            // Something still holds them; stop reading. What the run did not
            // start is named, never ended.
            kill_pipe_holders(pipes_, 2, tree_root(), &result_.outside_holders);
            fds_[0]->reset();
            fds_[1]->reset();
            return -1;
        }
        if (now >= next_scan_) {
            kill_pipe_holders(pipes_, 2, tree_root());
            next_scan_ = now + rescan_interval;
        }
        return std::max(1, millis_until(std::min(read_until_, next_scan_), now));
    }

    // Adds the open pipes to `polls`; `index` maps them back.
    void add_polls(pollfd* polls, int* index, int& count) const {
        for (int i = 0; i < 2; ++i) {
            if (fds_[i]->get() < 0) continue;
            polls[count] = {fds_[i]->get(), POLLIN, 0};
            index[count++] = i;
        }
    }

    void read_ready(int i, Clock::time_point now) {
        char buf[65536];
        const ssize_t n = ::read(fds_[i]->get(), buf, sizeof buf);
        if (n > 0) {
            std::string& sink = *sinks_[i];
            const std::size_t room = limit_ - std::min(limit_, sink.size());
            const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            sink.append(buf, keep);
            if (keep < static_cast<std::size_t>(n))
                stop(Stopped::output_limit, i == 0 ? OutputStream::out : OutputStream::err, now);
        } else if (n == 0) {
            fds_[i]->reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            // A stream whose read fails is left empty and no longer read.
            sinks_[i]->clear();
            fds_[i]->reset();
        }
    }

    // A poll that failed: reading one pipe after the other could block on a
    // full one; count it as a failed read of both.
    void fail_reads() {
        for (int i = 0; i < 2; ++i) {
            if (fds_[i]->get() >= 0) sinks_[i]->clear();
            fds_[i]->reset();
        }
    }

protected:
    virtual ~Reading() = default;
    virtual void on_end(Clock::time_point now) = 0;
    // The run's own child whose descendants are the run's, while it is
    // unreaped; 0 once it is not.
    virtual pid_t tree_root() const = 0;

    ProcessOutput& result_;

private:
    std::optional<Clock::time_point> deadline_;
    std::size_t limit_ = SIZE_MAX;
    Fd* fds_[2] = {};
    ino_t pipes_[2] = {};
    std::string* sinks_[2] = {};
    bool end_started_ = false;
    Clock::time_point read_until_{};
    Clock::time_point next_scan_{};
};

// A run linked into the registry: asked to end, it is woken and ends its
// tree itself, so that the word to a keeper is sent once, in order.
class WokenEntry : public detail::RunEntry {
public:
    std::atomic<bool> end_requested{false};
    void end_tree() noexcept override {
        end_requested = true;
        wake_all();
    }
};

// A run under a keeper, as a state machine: the keeper's reports, the clocks
// and what the kernel shows of the keeper are events, and on() alone moves
// the run from state to state.
class KeeperRun final : public Reading {
public:
    enum class State {
        starting,    // the run was sent; the keeper has not said whether the tool started
        running,     // the tool runs
        outlived,    // the tool exited; what it left holds its output, for a grace at most
        ending,      // the keeper was asked to end the tree and has not confirmed it
        ended,       // the keeper confirmed the tree ended; the output drains
        not_started, // the tool could not be started; the output drains
        lost,        // the keeper is gone; the tool gets a moment to end by itself
        swept,       // what came to the suite was swept; the output drains
    };
    enum class Event {
        started,        // report: the tool runs
        start_failed,   // report: it could not be started
        tool_exited,    // report: the tool's own process ended
        tree_ended,     // report: the keeper ended the tree
        end_wanted,     // a limit, the end of the suite, or the tool's end (Reading::begin_end)
        output_closed,  // both output pipes reached their end
        grace_over,     // what the tool left still holds its output
        unanswered,     // the keeper did not confirm the end in time
        keeper_stopped, // the kernel shows the keeper stopped
        stop_grace_over, // a continued keeper's tool did not end by itself in time
        keeper_gone,    // the keeper's socket reached its end
        out_of_step,    // the keeper sent what no keeper sends
        adopted,        // lost: the tool's end was seen, or its moment passed
    };

    KeeperRun(KeeperConnection& keeper, const RunLimits& limits, Clock::time_point started, Fd& out, Fd& err,
              ProcessOutput& result)
        : Reading(limits, started, out, err, result), keeper_(keeper), entry_(), registration_(entry_) {}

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
                if (state_ == State::outlived && !outputs_open()) {
                    on(Event::output_closed, now);
                    continue;
                }
                if (state_ == State::outlived && now >= grace_until_) {
                    on(Event::grace_over, now);
                    continue;
                }
                if (state_ == State::ending && now >= end_deadline_) {
                    on(Event::unanswered, now);
                    continue;
                }
                if (keeper_news_) {
                    keeper_news_ = false;
                    if (keeper_stopped(keeper_)) {
                        on(Event::keeper_stopped, now);
                        continue;
                    }
                }
                if (end_after_stop_) {
                    if (now >= *end_after_stop_) {
                        on(Event::stop_grace_over, now);
                        continue;
                    }
                    timeout = shortest(timeout, millis_until(*end_after_stop_, now));
                }
                if (state_ == State::outlived) timeout = shortest(timeout, millis_until(grace_until_, now));
                if (state_ == State::ending) timeout = shortest(timeout, millis_until(end_deadline_, now));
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

            pollfd polls[5];
            int index[5];
            int count = 0;
            add_polls(polls, index, count);
            if (live()) {
                polls[count] = {keeper_.socket.get(), POLLIN, 0};
                index[count++] = socket_index;
                // The kernel's word that the keeper stopped (or went on).
                polls[count] = {keeper_event_fd(keeper_), POLLIN, 0};
                index[count++] = keeper_news_index;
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

    static int shortest(int a, int b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); }

    // Whether the keeper still owns the run and has not confirmed its end.
    bool live() const {
        return state_ == State::starting || state_ == State::running || state_ == State::outlived ||
               state_ == State::ending;
    }

    // The one transition function. An event that means nothing in the
    // current state (a report after the keeper was lost, say) changes nothing.
    void on(Event event, Clock::time_point now) {
        switch (event) {
        case Event::started:
            if (state_ == State::starting) state_ = State::running;
            break;
        case Event::start_failed:
            // Asked to end before it said, the keeper reads that word as the
            // start of the next request: it is out of step.
            if (state_ == State::ending) keeper_.broken = true;
            if (state_ == State::starting || state_ == State::ending) state_ = State::not_started;
            break;
        case Event::tool_exited:
            if (state_ != State::running) break;
            // Only the tool's own time counts against the limit; what it left
            // gets a short grace to close its output, then is ended.
            state_ = State::outlived;
            grace_until_ = now + leftover_grace;
            forget_deadline();
            break;
        case Event::output_closed:
        case Event::grace_over:
            if (state_ == State::outlived) begin_end(now); // on_end() takes it on
            break;
        case Event::end_wanted:
            if (state_ != State::starting && state_ != State::running && state_ != State::outlived) break;
            state_ = State::ending;
            end_deadline_ = now + keeper_end_grace;
            if (!send_end(keeper_)) lose_keeper(false, now);
            break;
        case Event::tree_ended:
            if (live()) state_ = State::ended;
            break;
        case Event::unanswered:
            if (state_ == State::ending) lose_keeper(true, now);
            break;
        case Event::keeper_stopped:
            if (!live()) break;
            // The first time, the keeper is continued so that it ends the tree
            // and reports the tool's own status; a second time, it is killed.
            result_.supervision = Supervision::stopped;
            if (++stops_ > 1) {
                lose_keeper(true, now);
                break;
            }
            signal_keeper(keeper_, SIGCONT);
            // The kernel tells us at once, often before the tool's next step:
            // the tool gets a moment to end by itself (its status is then its
            // own, as when the keeper is killed), then the tree is ended.
            end_after_stop_ = now + read_after_end;
            break;
        case Event::stop_grace_over:
            end_after_stop_.reset();
            if (live() && !ending_run()) begin_end(now);
            break;
        case Event::keeper_gone:
        case Event::out_of_step:
            if (live()) lose_keeper(event == Event::out_of_step, now);
            break;
        case Event::adopted:
            if (state_ == State::lost) sweep();
            break;
        }
    }

    void on_end(Clock::time_point now) override { on(Event::end_wanted, now); }
    pid_t tree_root() const override { return keeper_.pid; }

    void take_reports() {
        std::vector<ReceivedReport> reports;
        const ReportStream stream = read_reports(keeper_, reports);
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

    // The keeper is gone, or is to be: it is killed when `kill`, else it
    // died, which only the tool (or something as hostile) can have done.
    // Once it is reaped, its tree belongs to the suite: the tool is given a
    // moment to end by itself (its status is then its own), then everything
    // that came to the suite is swept.
    void lose_keeper(bool kill, Clock::time_point now) {
        state_ = State::lost;
        keeper_.broken = true;
        std::optional<int> status;
        if (!kill) status = reap_keeper(keeper_, now + keeper_kill_grace);
        if (!status) {
            signal_keeper(keeper_, SIGCONT);
            status = kill_keeper(keeper_, Clock::now() + keeper_kill_grace);
        }
        if (!kill && result_.supervision == Supervision::intact) result_.supervision = Supervision::killed;
        // Not reaped: its tree is not ours yet, and the sweep can only try.
        if (!status) result_.unended.push_back(keeper_.pid);
        adopt_until_ = (status && !ending_run()) ? Clock::now() + read_after_end : Clock::now();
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
        state_ = State::swept;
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
    int start_error_ = 0;
    bool status_seen_ = false; // result_.status is the tool's own
    int stops_ = 0;            // times the keeper was seen stopped
    Clock::time_point grace_until_{};
    Clock::time_point end_deadline_{};
    bool keeper_news_ = false; // the keeper's event descriptor was readable
    std::optional<Clock::time_point> end_after_stop_; // a continued keeper's tool ends by itself until then
    Clock::time_point adopt_until_{};
};

// A run without a keeper: the child leads a process group of its own; one
// signal ends it and what stayed in the group, and the processes that hold
// its output pipes are ended with it.
class BareRun final : public Reading, public detail::RunEntry {
public:
    BareRun(pid_t pid, const RunLimits& limits, Clock::time_point started, Fd& out, Fd& err, ProcessOutput& result)
        : Reading(limits, started, out, err, result), pid_(pid), pidfd_(open_child_pidfd(pid)),
          registration_(*this) {}

    void end_tree() noexcept override {
        kill_group();
        wake_all();
    }

    void run() {
        const int wake_fd = wake().read;
        for (;;) {
            const auto now = Clock::now();
            const int timeout = tick(now);
            if (!outputs_open()) break;
            pollfd polls[3];
            int index[3];
            int count = 0;
            add_polls(polls, index, count);
            if (!ending_run()) {
                polls[count] = {wake_fd, POLLIN, 0};
                index[count++] = -1;
            }
            const int ready = ::poll(polls, static_cast<nfds_t>(count), timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                fail_reads();
                break;
            }
            for (int k = 0; k < count; ++k) {
                if (polls[k].revents == 0) continue;
                if (index[k] < 0) stop(Stopped::ended, OutputStream::out, Clock::now());
                else read_ready(index[k], Clock::now());
            }
        }
        wait_exited(wake_fd);
        registration_.release();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) throw Error::from_os(errno);
        }
        untrack_child(pid_);
        result_.status = exit_status(status);
    }

private:
    void kill_group() noexcept {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    void on_end(Clock::time_point) override { kill_group(); }
    pid_t tree_root() const override { return pid_; }

    // Waits until the child has exited, without reaping it, so that its pid
    // stays its own while it can still be signalled: its pidfd turns
    // readable then, and the limits' clocks still apply while it lives.
    void wait_exited(int wake_fd) {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
                if (errno == EINTR) continue;
                throw Error::from_os(errno);
            }
            if (info.si_pid != 0) return;
            int timeout = tick(Clock::now());
            // Without a pidfd (out of descriptors) it is looked at now and then.
            if (pidfd_.get() < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
            pollfd polls[2] = {{pidfd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(polls, ending_run() ? 1 : 2, timeout);
            if (ready > 0 && polls[1].revents != 0 && !ending_run()) stop(Stopped::ended, OutputStream::out, Clock::now());
        }
    }

    pid_t pid_;
    Fd pidfd_; // the child's, opened while it is an unreaped child of ours
    detail::RunRegistration registration_;
};

struct ToolPipes {
    Pipe in, out, err;
    ToolPipes() {
        open_pipe(in);
        open_pipe(out);
        open_pipe(err);
    }
    // Our copies of the child's ends must go, or the reads never see end of
    // file; closing the input's write end gives the child end of input.
    void close_childs_ends() {
        in.read.reset();
        in.write.reset();
        out.write.reset();
        err.write.reset();
    }
};

ProcessOutput run_under_keeper(ResolvedCommand& command, const RunLimits& limits, Clock::time_point started) {
    ToolPipes pipes;
    auto keeper = acquire_keeper();
    struct GiveBack {
        std::unique_ptr<KeeperConnection>& keeper;
        ~GiveBack() { release_keeper(std::move(keeper)); }
    } give_back{keeper};
    const int fds[3] = {pipes.in.read.get(), pipes.out.write.get(), pipes.err.write.get()};
    if (!send_run(*keeper, command, fds, Clock::now() + keeper_end_grace)) {
        // It took nothing: it is retired, and the run goes to a keeper
        // started for it (an idle one may be just as dead).
        release_keeper(std::move(keeper));
        keeper = start_fresh_keeper();
        if (!send_run(*keeper, command, fds, Clock::now() + keeper_end_grace)) throw Error::from_os(EPIPE);
    }
    pipes.close_childs_ends();
    ProcessOutput result;
    KeeperRun run(*keeper, limits, started, pipes.out.read, pipes.err.read, result);
    try {
        run.run();
    } catch (...) {
        // A tool that could not be started fails its run, not its keeper.
        if (!run.start_failed()) keeper->broken = true;
        throw;
    }
    return result;
}

ProcessOutput run_bare(ResolvedCommand& command, const RunLimits& limits, Clock::time_point started) {
    ToolPipes pipes;
    SpawnSetup setup;
    set_up_tool_spawn(setup, pipes.in.read.get(), pipes.out.write.get(), pipes.err.write.get(), command.working_dir);
    std::vector<char*> argv = c_array(command.args);
    std::vector<char*> envp = c_array(command.env);
    pid_t pid = 0;
    {
        std::lock_guard lock(children_mutex());
        // glibc reports a failed exec (missing or non-executable program, bad
        // working directory) as the return value, not as exit status 127.
        if (const int rc = ::posix_spawn(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                                         envp.data());
            rc != 0)
            throw Error::from_os(rc);
        track_child(pid);
    }
    pipes.close_childs_ends();
    ProcessOutput result;
    BareRun run(pid, limits, started, pipes.out.read, pipes.err.read, result);
    run.run();
    return result;
}

} // namespace

ProcessOutput run_process(const Command& command, const RunLimits& limits) {
    const Clock::time_point started = Clock::now();
    ResolvedCommand resolved = resolve(command);
    // Refused before anything starts, naming the string: a keeper could
    // not carry it, and a bare start would cut it short.
    check_no_nul(resolved);
    (void)wake();
    if (keepers_wanted.load(std::memory_order_relaxed) && keeper_available())
        return run_under_keeper(resolved, limits, started);
    return run_bare(resolved, limits, started);
}

void use_keepers(bool on) noexcept { keepers_wanted.store(on); }

std::optional<std::string> confinement_limit() {
    if (!keepers_wanted.load() || !keeper_available())
        return std::string("writes outside the home cannot be refused here: tools run without a keeper");
    return keeper_confinement_limit();
}

bool confinement_refuses() { return keepers_wanted.load() && keeper_available() && keeper_confinement_refuses(); }

void end_running_processes() noexcept { detail::end_all_runs(ending_grace); }

} // namespace platform
