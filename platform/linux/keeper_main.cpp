// The keeper: the suite's own program started again in keeper mode, one per
// lane, living as long as the lane. It runs one tool at a time, as that
// tool's child subreaper, so that whatever is still under it after a run
// belongs to that run, whatever the tool did (a new session, a double fork,
// its streams on /dev/null). It shares no memory with the suite.
//
// Invariants:
// - a pid is only ever signalled while it is an unreaped child of ours, so
//   it cannot have been reused;
// - the tool inherits descriptors 0, 1 and 2 and nothing else;
// - every signal but SIGKILL and SIGSTOP is blocked here, so a tool can take
//   the keeper down only by those, which the suite watches for;
// - end of file from the suite (it exited or was killed) ends the tree and
//   then the keeper;
// - a report is sent whole (the socket blocks here) unless the suite is
//   gone, in the order keeper_protocol.h gives;
// - a confined tool is started with vfork: until exec the child makes
//   system calls only, on what was made for it before.
// - the keeper waits for its children on events (the tool's pidfd, SIGCHLD
//   on a signalfd), and ending a tree has a deadline.
#include "platform/linux/confine.h"
#include "platform/process.h"
#include "platform/linux/fd.h"
#include "platform/linux/keeper_protocol.h"
#include "platform/linux/orphans.h"
#include "platform/linux/pidfd.h"
#include "platform/linux/run_shm.h"
#include "platform/linux/spawn.h"
#include "platform/linux/wait_clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::lin {

// Referenced by the suite's side, so that linking it links this file and
// its start-up hook in.
extern const char* const keeper_mode = keeper_argument;

namespace {

// How long ending a tree may take here. Longer than the suite gives us
// (keeper_end_grace, 2 s), so a suite that waits acts first; this deadline
// only ends a keeper whose suite is gone and whose tree will not die.
constexpr auto end_tree_grace = std::chrono::seconds(3);

bool read_full(int fd, void* buf, std::size_t size) {
    auto* at = static_cast<char*>(buf);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n > 0) {
            at += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// A suite that is gone is not waited for: its end of file ends us next.
void send_all(int sock, const std::string& bytes) {
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::send(sock, at, left, MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void send_report(int sock, ReportKind kind, std::int32_t value, std::int64_t number, std::string_view text = {}) {
    send_all(sock, encode_report(kind, value, number, text));
}

// The started report of a tool that runs, with its pidfd attached when
// there is one.
void send_started_report(int sock, pid_t tool, int pidfd) {
    const std::string record = encode_report(ReportKind::started, 0, tool);
    if (pidfd < 0) return send_all(sock, record);
    const ssize_t n = send_with_descriptors(sock, record.data(), record.size(), &pidfd, 1);
    if (n >= 0 && static_cast<std::size_t>(n) < record.size()) send_all(sock, record.substr(static_cast<std::size_t>(n)));
}

struct Request {
    RunHeader header;
    Fd fds[3];
    RunRequest run;
};

// One run's request; false at end of file or on anything malformed.
bool receive(int sock, Request& request) {
    std::size_t got_fds = 0;
    const ssize_t n =
        receive_with_descriptors(sock, &request.header, sizeof request.header, request.fds, 3, got_fds);
    if (n <= 0) return false;
    auto* rest = reinterpret_cast<char*>(&request.header) + n;
    if (static_cast<std::size_t>(n) < sizeof request.header &&
        !read_full(sock, rest, sizeof request.header - static_cast<std::size_t>(n)))
        return false;
    const RunHeader& h = request.header;
    if (got_fds != 3 || h.magic != run_magic || h.payload > max_payload) return false;
    std::string payload(static_cast<std::size_t>(h.payload), '\0');
    if (!read_full(sock, payload.data(), payload.size())) return false;
    return decode_run(h, payload, request.run);
}

// A child found by its number: it is unreaped (only we reap, and not while
// this runs), so the number is still its own when its pidfd is opened.
void kill_child(long pid) {
    const Fd pidfd(pidfd_open_of(static_cast<pid_t>(pid)));
    if (pidfd.get() >= 0) pidfd_signal(pidfd.get(), SIGKILL);
    else ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Sends SIGKILL to every child the kernel lists. When one of them is in
// `group`, the group exists (that unreaped child holds its id), so the whole
// group is killed at once: a fork bomb in it cannot outrun that, as it can
// outrun one kill a child.
void kill_children(int children_fd, pid_t group) {
    char buf[4096];
    long pid = 0;
    bool in_number = false;
    bool group_killed = false;
    auto kill_one = [&](pid_t child) {
        if (group > 0 && !group_killed && ::getpgid(child) == group) {
            ::kill(-group, SIGKILL);
            group_killed = true;
        }
        kill_child(child);
    };
    if (::lseek(children_fd, 0, SEEK_SET) != 0) return;
    for (;;) {
        const ssize_t n = ::read(children_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                in_number = true;
            } else if (in_number) {
                kill_one(pid);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) kill_one(pid);
}

void drain_signals(int signals) {
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) > 0) {
    }
}

class Keeper {
public:
    Keeper(int sock, int signals, int children) : sock_(sock), signals_(signals), children_(children) {}

    // Runs one tool to its end; false when the suite is gone.
    bool run(Request& request) {
        const ShmEndsWithRun leave_shm{own_shm_};
        pid_t tool = 0;
        int error = 0;
        watch_.reset();
        try {
            if (request.run.roots.empty()) error = spawn(request, tool);
            else error = spawn_confined(request, tool);
        } catch (const Error& e) {
            error = e.code() != 0 ? e.code() : EPERM;
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
        }
        for (Fd& fd : request.fds) fd.reset();
        if (error != 0) {
            send_report(sock_, ReportKind::started, error, 0);
            return true;
        }
        // The tool's end is its pidfd's event (an unreaped child: the number
        // is its own); SIGCHLD on the signalfd brings the orphans that came
        // to us. Both are read before reaping, so no end is missed. The
        // suite gets the pidfd too: it sees the tool end even when we
        // cannot say so (stopped, or held by a tracer).
        const Fd tool_pidfd(pidfd_open_of(tool));
        send_started_report(sock_, tool, tool_pidfd.get());

        tool_ = tool;
        tool_done_ = false;
        bool suite_gone = false;
        for (bool end = false; !end;) {
            drain_signals(signals_);
            reap_finished();
            pollfd polls[4] = {{sock_, POLLIN, 0}, {signals_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
            nfds_t count = 2;
            // Readable once the tool has exited; it is reaped next round.
            if (!tool_done_ && tool_pidfd.get() >= 0) polls[count++].fd = tool_pidfd.get();
            const nfds_t watch_at = count;
            if (watch_fd() >= 0) polls[count++].fd = watch_fd();
            if (::poll(polls, count, -1) < 0) continue;
            if (watch_at < count && polls[watch_at].revents != 0) {
                // Every confined process gone: nothing more can come.
                if ((polls[watch_at].revents & POLLIN) != 0) watch_->handle_one();
                else watching_ = false;
            }
            if (polls[0].revents != 0) {
                char byte = 0;
                const ssize_t n = ::read(sock_, &byte, 1);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                suite_gone = n != 1 || byte != end_now;
                end = true;
            }
        }
        std::string names;
        const std::int64_t leftovers = end_tree(names);
        if (watch_) {
            watch_->drain();
            const std::string text = confine::describe(watch_->refusals());
            if (!text.empty()) send_report(sock_, ReportKind::refused, 0, 0, text);
            watch_.reset();
        }
        if (leftovers > max_named) names += " and " + std::to_string(leftovers - max_named) + " more";
        if (leftovers > 0) send_report(sock_, ReportKind::leftovers, 0, 0, names);
        send_report(sock_, ReportKind::ended, tool_status_, leftovers);
        return !suite_gone;
    }

private:
    int watch_fd() const { return watch_ && watching_ ? watch_->fd() : -1; }

    int spawn(Request& request, pid_t& tool) {
        own_shm_.leave(); // an unconfined tool sees the system's mounts
        SpawnSetup setup;
        set_up_tool_spawn(setup, request.fds[0].get(), request.fds[1].get(), request.fds[2].get(),
                          request.run.working_dir);
        std::vector<char*> argv = c_array(request.run.args);
        std::vector<char*> envp = c_array(request.run.env);
        return ::posix_spawn(&tool, request.run.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                             envp.data());
    }

    // What a confined child needs, made before it is started.
    struct ConfinedChild {
        int in, out, err;
        const char* dir;
        const confine::Plan* plan;
        int errors;   // the write end of the pipe that reports a failed start
        int listener; // the socket that takes the notification descriptor
        const char* program;
        char* const* argv;
        char* const* envp;
    };

    // In the child, sharing our memory until exec: system calls only.
    [[noreturn]] static void exec_confined(const ConfinedChild& c) {
        auto fail = [&](int code) {
            (void)!::write(c.errors, &code, sizeof code);
            ::_exit(127);
        };
        // Every descriptor received sits above 3, so these never clash.
        if (::dup2(c.in, 0) < 0 || ::dup2(c.out, 1) < 0 || ::dup2(c.err, 2) < 0) fail(errno);
        // As set_up_tool_spawn: a session of its own, with no terminal.
        if (::setsid() < 0) fail(errno);
        if (c.dir != nullptr && ::chdir(c.dir) != 0) fail(errno);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const confine::ChildResult confined = confine::apply_in_child(*c.plan);
        if (confined.error != 0) fail(confined.error);
        if (confined.listener >= 0) {
            if (!send_descriptor(c.listener, confined.listener)) fail(errno);
            ::close(confined.listener);
        }
        // As the posix_spawn paths: descriptors 0 to 2 and no other, whatever
        // a library of ours left open without close-on-exec (the pipe that
        // reports a failed start closes by exec too). Landlock needs Linux
        // 5.19, so close_range's flag (5.11) is always there.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
        ::execve(c.program, c.argv, c.envp);
        fail(errno);
        ::_exit(127);
    }

    // A confined start: the child restricts itself before exec, and hands
    // back the descriptor on which the tool's write-like calls are named.
    // Everything it needs is made here first, as it may only make system
    // calls once started by vfork.
    int spawn_confined(Request& request, pid_t& tool) {
        confine::Roots roots;
        roots.folders = request.run.roots;
        // POSIX shared memory and semaphores in a /dev/shm of the run's own,
        // where this keeper may make one; the run leaves it at its end.
        if (own_shm_.enter()) roots.folders.emplace_back(OwnShm::folder);
        roots.files = confine::device_files();
        confine::Plan plan = confine::Plan::prepare(roots, true, request.run.allow_network);
        std::vector<char*> argv = c_array(request.run.args);
        std::vector<char*> envp = c_array(request.run.env);
        Pipe errors;
        open_pipe(errors);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
        Fd listener_ours(pair[0]), listener_theirs(pair[1]);
        const ConfinedChild child{request.fds[0].get(),
                                  request.fds[1].get(),
                                  request.fds[2].get(),
                                  request.run.working_dir ? request.run.working_dir->c_str() : nullptr,
                                  &plan,
                                  errors.write.get(),
                                  listener_theirs.get(),
                                  request.run.program.c_str(),
                                  argv.data(),
                                  envp.data()};
        // The child only makes system calls until exec, so it may share our
        // memory: no page tables are copied, and we wait while it runs.
        const pid_t pid = ::vfork();
        if (pid == 0) exec_confined(child);
        if (pid < 0) return errno;
        errors.write.reset();
        listener_theirs.reset();
        tool = pid;
        int listener = -1;
        if (plan.names_paths()) listener = receive_descriptor(listener_ours.get());
        int code = 0;
        ssize_t n;
        do n = ::read(errors.read.get(), &code, sizeof code);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof code)) {
            if (listener >= 0) ::close(listener);
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            tool = 0;
            return code != 0 ? code : EPERM;
        }
        if (listener >= 0) {
            watch_.emplace(listener, plan);
            watching_ = true;
        }
        return 0;
    }

    bool reaped_tool(pid_t pid, int status) {
        if (pid != tool_) return false;
        tool_done_ = true;
        tool_status_ = status;
        return true;
    }

    // Orphans that end by themselves during the run are reaped as they come.
    void reap_finished() {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, __WALL | WNOHANG)) > 0) {
            if (reaped_tool(pid, status)) send_report(sock_, ReportKind::exited, status, 0);
        }
    }

    // Ends whatever is left in the tree, round after round: the children of
    // an ended process become ours in turn, and each end is a SIGCHLD on the
    // signalfd, waited for in poll within a deadline. Returns how many were
    // ended besides the tool, and names them in `names`; exits when the tree
    // will not end in time.
    std::int64_t end_tree(std::string& names) {
        // The tool is an unreaped child, so its number (and its group's) is
        // still its own.
        if (!tool_done_) {
            ::kill(-tool_, SIGKILL);
            ::kill(tool_, SIGKILL);
        }
        const auto until = Clock::now() + end_tree_grace;
        std::int64_t ended = 0;
        for (;;) {
            drain_signals(signals_);
            pid_t pid;
            while ((pid = reap_next(false, ended, names)) > 0) {
            }
            if (pid < 0 && errno == ECHILD) return ended;
            // The tool's group is its pid; it outlives the tool while any
            // member does, so its leftovers in it are ended at once too.
            kill_children(children_, tool_);
            // What will not die (stuck in the kernel) is left to the suite:
            // our end hands it over, and the suite names what it cannot end.
            if (Clock::now() >= until) ::_exit(1);
            pollfd p{signals_, POLLIN, 0};
            ::poll(&p, 1, millis_until(until));
        }
    }

    // Reaps one child (waiting for one when `block`), counting and naming it
    // when it was killed and is not the tool. Its name is read while it is
    // an unreaped zombie, so the pid is still its own. Returns its pid, 0
    // when none had ended, -1 (errno set) on error.
    pid_t reap_next(bool block, std::int64_t& ended, std::string& names) {
        siginfo_t info{};
        const int flags = WEXITED | WNOWAIT | __WALL | (block ? 0 : WNOHANG);
        if (::waitid(P_ALL, 0, &info, flags) != 0) return errno == EINTR ? 0 : -1;
        const pid_t pid = info.si_pid;
        if (pid == 0) return 0;
        const bool killed = info.si_code == CLD_KILLED && info.si_status == SIGKILL;
        if (killed && pid != tool_) {
            ++ended;
            if (ended <= max_named) {
                if (!names.empty()) names += ", ";
                names += process_name(pid) + " (pid " + std::to_string(pid) + ")";
            }
        }
        int status = 0;
        while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
        }
        reaped_tool(pid, status);
        return pid;
    }

    static constexpr std::int64_t max_named = 16;

    int sock_;
    int signals_;
    int children_;
    pid_t tool_ = 0;
    bool tool_done_ = false;
    int tool_status_ = 0;
    std::optional<confine::Watch> watch_;
    bool watching_ = false;
    OwnShm own_shm_;
    struct ShmEndsWithRun {
        OwnShm& shm;
        ~ShmEndsWithRun() { shm.end_run(); }
    };
};

[[noreturn]] void keeper_main() {
    // Exec made us dumpable again: no tool may attach to us or read our
    // memory, whoever it runs as.
    refuse_debuggers();
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Put in place by dup2, it would outlive exec: no tool may hold it.
    ::fcntl(keeper_socket_fd, F_SETFD, FD_CLOEXEC);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const int signals = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
    const int children = ::open(path, O_RDONLY | O_CLOEXEC);
    if (signals < 0 || children < 0) ::_exit(1); // the suite sees end of file at its first run
    Keeper keeper(keeper_socket_fd, signals, children);
    for (;;) {
        Request request;
        if (!receive(keeper_socket_fd, request)) break;
        if (!keeper.run(request)) break;
    }
    // No exit handlers: nothing of the suite's program has been set up here.
    ::_exit(0);
}

// Runs before the program's own start-up: glibc passes the arguments to
// start-up hooks, and in keeper mode the program is never itself.
__attribute__((constructor(101))) void enter_keeper_mode(int argc, char** argv, char**) {
    if (argc == 2 && argv != nullptr && argv[1] != nullptr && std::strcmp(argv[1], keeper_argument) == 0)
        keeper_main();
}

} // namespace
} // namespace platform::lin
