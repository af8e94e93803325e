// run_process on Linux: the tool's output read within its limits, and its
// whole tree ended when the run ends, under a keeper (keeper_run.cpp), or as
// a process group with keepers off (the benchmarks' bare spawns) or where
// /proc lists no children.
//
// Invariants:
// - every wait has a deadline once the run is being ended;
// - a pid is signalled only while it is an unreaped child of ours, or its
//   group while the leader is (bare runs).
#include "platform/process.h"

#include "platform/error.h"
#include "platform/linux/fd.h"
#include "platform/linux/keeper.h"
#include "platform/linux/keeper_run.h"
#include "platform/linux/orphans.h"
#include "platform/linux/run_reading.h"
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

// How long end_running_processes waits for every run to confirm its end:
// the sum of a keeper run's steps of ending (keeper_run.cpp), and a little
// more.
constexpr auto ending_grace = std::chrono::milliseconds(5000);

std::atomic<bool> keepers_wanted{true};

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
    bool root_ended_here() const override { return true; }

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
