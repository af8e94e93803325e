#pragma once
// What every run of a tool shares on Linux, under a keeper or bare: its
// output pipes read within the output and time limits and for a second at
// most once its tree was ended, the wake that ends every run at once, and
// the pipes it is started with.
#include "platform/linux/fd.h"
#include "platform/linux/orphans.h"
#include "platform/linux/wait_clock.h"
#include "platform/process.h"
#include "platform/run_registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::lin {

// After a child's tree was ended, its pipes are read this much longer at
// most: whatever it wrote before is still in them, and a descendant that
// escaped the tree may hold them open for ever.
constexpr auto read_after_end = std::chrono::seconds(1);
// When, in that second, descendants that escaped are looked for: first when
// the pipes are still open a moment after the end (usually they close with
// the tree), then again now and then.
constexpr auto first_scan_after = std::chrono::milliseconds(50);
constexpr auto rescan_interval = std::chrono::milliseconds(100);

// Becomes readable for good once the process is ending, so that every run
// waiting in poll notices at once: wake().read; wake_all() makes it so.
struct Wake {
    std::once_flag once;
    int read = -1;
    int write = -1;
};
Wake& wake();
void wake_all() noexcept;

ExitStatus exit_status(int status);

inline ino_t inode_of(const Fd& fd) {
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
    // While held, the time limit still counts from the start but does not
    // fire: until the tool is known to run, its time cannot be its own.
    void hold_deadline(bool held) { deadline_held_ = held; }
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
        const bool timed = deadline_ && !deadline_held_;
        if (!end_started_ && timed && now >= *deadline_) stop(Stopped::timeout, OutputStream::out, now);
        if (!end_started_) return timed ? millis_until(*deadline_, now) : -1;
        if (!outputs_open()) return -1;
        if (now >= read_until_) {
            // Something still holds them; stop reading. What the run did not
            // start is named, never ended.
            kill_pipe_holders(pipes_, 2, tree_root(), root_ended_here(), &result_.outside_holders);
            fds_[0]->reset();
            fds_[1]->reset();
            return -1;
        }
        if (now >= next_scan_) {
            kill_pipe_holders(pipes_, 2, tree_root(), root_ended_here());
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
    // Whether the scans end the root itself when it holds the output (a
    // keeper is ended by its own protocol, which knows who stopped it).
    virtual bool root_ended_here() const = 0;

    ProcessOutput& result_;

private:
    std::optional<Clock::time_point> deadline_;
    bool deadline_held_ = false;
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

} // namespace platform::lin
