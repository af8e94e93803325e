// The suite's side of its keepers: the pool, starting one, sending it a run,
// reading its reports, and retiring it.
//
// Invariants:
// - a keeper is started under children_mutex() and tracked before the lock
//   is let go, so no sweep can take it for an orphan;
// - a keeper is signalled only while it is an unreaped child of ours (its
//   pid is still its own), and it is untracked once reaped;
// - a run is encoded whole before a byte is sent (keeper_protocol.h): what
//   the keeper could not carry never reaches it, and the keeper is kept;
// - a send never blocks: the socket is non-blocking and every wait for it
//   has a deadline; a keeper that took nothing in time is broken;
// - a broken keeper, or one with a report half read, never goes back to the
//   pool.
#include "platform/linux/keeper.h"

#include "platform/error.h"
#include "platform/linux/confine.h"
#include "platform/linux/exit_steps.h"
#include "platform/linux/pidfd.h"

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::lin {

extern const char* const keeper_mode; // defined with the keeper's own main

// A pidfd polls readable only once its process has exited, so a stop needs
// another way in. SIGCHLD is the whole process's: a signalfd for it would
// need the signal blocked in every thread of the suite and one reader that
// hands each lane its keeper's news. Instead each keeper has a thread of its
// own blocked in waitid(P_PIDFD) on that keeper alone: it sees only its
// keeper's stops and continuations (which it takes, as nobody else waits
// for them), leaves the exit to be reaped by the lane (WNOWAIT), and wakes
// exactly that lane through an eventfd. It ends when its keeper has exited.
struct StopWatch {
    Fd event;                       // eventfd: readable when there is news
    std::atomic<bool> stopped{false};
};

namespace {

void notify(StopWatch& watch) {
    const std::uint64_t one = 1;
    (void)!::write(watch.event.get(), &one, sizeof one);
}

void watch_stops(std::shared_ptr<StopWatch> watch, Fd pidfd) {
    const auto id = static_cast<id_t>(pidfd.get());
    for (;;) {
        // Waits for news of any kind without taking it: an exit stays for
        // the lane to reap.
        siginfo_t seen{};
        if (::waitid(P_PIDFD, id, &seen, WEXITED | WSTOPPED | WCONTINUED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break; // reaped already (ECHILD)
        }
        // Takes a stop or continuation and believes that one: the report
        // just seen may have changed since (stopped, continued and stopped
        // again at once).
        siginfo_t taken{};
        int rc;
        while ((rc = ::waitid(P_PIDFD, id, &taken, WSTOPPED | WCONTINUED | WNOHANG)) != 0 && errno == EINTR) {
        }
        if (rc != 0) break;
        if (taken.si_pid == 0) {
            if (seen.si_code == CLD_STOPPED || seen.si_code == CLD_TRAPPED || seen.si_code == CLD_CONTINUED)
                continue; // that report is gone; wait for the next
            break;        // it exited; the lane reaps it
        }
        watch->stopped = taken.si_code != CLD_CONTINUED;
        notify(*watch);
    }
    watch->stopped = false;
    notify(*watch);
}

struct Retired {
    pid_t pid;
    Fd pidfd;
};

struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<KeeperConnection>> idle;
    std::vector<Retired> unreaped;         // retired keepers not yet reaped
    std::vector<KeeperConnection*> in_use; // taken by a lane, not given back yet
};

// Never destroyed: a run may still be under way while the process exits.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

// Waits for the keeper's pidfd to turn readable (it exited), then reaps it.
std::optional<int> reap_within(pid_t pid, int pidfd, Clock::time_point until) {
    if (pidfd >= 0) wait_exits(&pidfd, 1, until);
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, __WALL | WNOHANG);
        if (got == pid) {
            untrack_child(pid);
            return status;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) untrack_child(pid);
        return std::nullopt;
    }
}

// Retired keepers that would not go at once are reaped later, by the next
// lane that takes a keeper.
void reap_retired() {
    std::vector<Retired> unreaped;
    {
        std::lock_guard lock(pool().mutex);
        unreaped.swap(pool().unreaped);
    }
    std::vector<Retired> still;
    for (Retired& retired : unreaped)
        if (!reap_within(retired.pid, retired.pidfd.get(), Clock::now())) still.push_back(std::move(retired));
    if (!still.empty()) {
        std::lock_guard lock(pool().mutex);
        for (Retired& retired : still) pool().unreaped.push_back(std::move(retired));
    }
}

// Whether an idle keeper can take a run: it has not exited or been stopped
// while it waited (a tool of an earlier run may have left it so).
bool fit(const KeeperConnection& keeper) {
    pollfd p{keeper.pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0 && !keeper.stops->stopped;
}

std::unique_ptr<KeeperConnection> start_keeper() {
    become_subreaper();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Error::from_os(errno);
    auto keeper = std::make_unique<KeeperConnection>();
    keeper->socket.reset(fds[0]);
    Fd theirs(fds[1]);
    move_above(keeper->socket);
    // Above every descriptor the dup2 below writes, so it is never a no-op
    // that would leave close-on-exec set.
    move_above(theirs, keeper_socket_fd + 1);
    if (::fcntl(keeper->socket.get(), F_SETFL, O_NONBLOCK) != 0) throw Error::from_os(errno);

    SpawnSetup setup;
    check_spawn_call(::posix_spawn_file_actions_adddup2(setup.actions(), theirs.get(), keeper_socket_fd));
    // Its standard input and output are nothing of ours: the suite's
    // console must close when the suite ends. Standard error stays, for a
    // fault report of its own.
    check_spawn_call(::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0));
    check_spawn_call(::posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0));
    check_spawn_call(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), keeper_socket_fd + 1));
    sigset_t all;
    sigfillset(&all);
    check_spawn_call(::posix_spawnattr_setsigdefault(setup.attr(), &all));
    check_spawn_call(::posix_spawnattr_setsigmask(setup.attr(), &all));
    // A group of its own, away from the terminal's Ctrl-C, which is the suite's to handle.
    check_spawn_call(::posix_spawnattr_setpgroup(setup.attr(), 0));
    check_spawn_call(::posix_spawnattr_setflags(setup.attr(),
                                     POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
    char name[] = "golden_live-keeper";
    char* argv[] = {name, const_cast<char*>(keeper_mode), nullptr};
    std::lock_guard lock(children_mutex());
    pid_t pid = 0;
    check_spawn_call(::posix_spawn(&pid, "/proc/self/exe", setup.actions(), setup.attr(), argv, environ));
    track_child(pid);
    keeper->pid = pid;
    try {
        // An unreaped child of ours: the number is still its own here.
        keeper->pidfd = open_child_pidfd(pid);
        if (keeper->pidfd.get() < 0) throw Error::from_os(errno);
        auto stops = std::make_shared<StopWatch>();
        stops->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stops->event.get() < 0) throw Error::from_os(errno);
        Fd watched(::fcntl(keeper->pidfd.get(), F_DUPFD_CLOEXEC, 3));
        if (watched.get() < 0) throw Error::from_os(errno);
        keeper->stops = stops;
        std::thread(watch_stops, std::move(stops), std::move(watched)).detach();
    } catch (...) {
        ::kill(pid, SIGKILL); // ours and unreaped
        std::lock_guard pool_lock(pool().mutex);
        pool().unreaped.push_back({pid, std::move(keeper->pidfd)});
        throw;
    }
    return keeper;
}

// How long ending the keepers may hold up the suite's exit.
constexpr auto exit_grace = std::chrono::seconds(1);

// Kills every keeper there is, idle, retired or still held by a lane (the
// process is exiting, and every run was ended before), and reaps each within
// the grace: none outlives the suite, and their processor time is the
// suite's. Each is signalled and reaped through its pidfd, so a lane that
// reaps one first leaves nothing wrong here.
void end_all_keepers() noexcept {
    try {
        std::vector<Retired> ending;
        {
            std::lock_guard lock(pool().mutex);
            for (auto& keeper : pool().idle) ending.push_back({keeper->pid, std::move(keeper->pidfd)});
            pool().idle.clear();
            for (Retired& retired : pool().unreaped) ending.push_back(std::move(retired));
            pool().unreaped.clear();
            for (KeeperConnection* keeper : pool().in_use)
                if (keeper->pid > 0 && keeper->pidfd.get() >= 0)
                    ending.push_back({keeper->pid, Fd(::fcntl(keeper->pidfd.get(), F_DUPFD_CLOEXEC, 3))});
        }
        std::vector<int> pidfds;
        for (const Retired& keeper : ending) {
            if (keeper.pidfd.get() < 0) continue;
            pidfd_signal(keeper.pidfd.get(), SIGKILL);
            pidfds.push_back(keeper.pidfd.get());
        }
        wait_exits(pidfds.data(), pidfds.size(), Clock::now() + exit_grace);
        for (const Retired& keeper : ending) {
            siginfo_t info{};
            if (keeper.pidfd.get() >= 0 &&
                ::waitid(P_PIDFD, static_cast<id_t>(keeper.pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
                info.si_pid != 0)
                untrack_child(keeper.pid);
        }
    } catch (...) {
    }
}

// The first keeper arranges for all of them to end when the suite exits,
// by return from main or by exit_now and its kin.
void end_keepers_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(end_all_keepers);
        set_before_exit(end_all_keepers);
    });
}

std::unique_ptr<KeeperConnection> start_in_use() {
    end_keepers_at_exit();
    auto keeper = start_keeper();
    try {
        std::lock_guard lock(pool().mutex);
        pool().in_use.push_back(keeper.get());
    } catch (...) {
        // Not ended at exit while a lane holds it; it is once pooled or retired.
    }
    return keeper;
}

bool wait_writable(int fd, Clock::time_point until) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= until) return false;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, millis_until(until, now));
        if (ready > 0) return (p.revents & POLLOUT) != 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

} // namespace

std::optional<std::string> keeper_confinement_limit() {
    const confine::Support& support = confine::support();
    if (support.reason.empty()) return std::nullopt;
    return support.reason;
}

bool keeper_confinement_refuses() { return confine::support().refuses(); }

bool keeper_available() {
    static const bool available = [] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
        return ::access(path, R_OK) == 0 && ::access("/proc/self/exe", X_OK) == 0;
    }();
    return available;
}

std::unique_ptr<KeeperConnection> acquire_keeper() {
    reap_retired();
    for (;;) {
        std::unique_ptr<KeeperConnection> keeper;
        {
            std::lock_guard lock(pool().mutex);
            if (pool().idle.empty()) break;
            keeper = std::move(pool().idle.back());
            pool().idle.pop_back();
            pool().in_use.push_back(keeper.get());
        }
        if (fit(*keeper)) return keeper;
        keeper->broken = true;
        release_keeper(std::move(keeper));
    }
    return start_in_use();
}

std::unique_ptr<KeeperConnection> start_fresh_keeper() {
    reap_retired();
    return start_in_use();
}

void release_keeper(std::unique_ptr<KeeperConnection> keeper) noexcept {
    if (!keeper) return;
    {
        std::lock_guard lock(pool().mutex);
        std::erase(pool().in_use, keeper.get());
    }
    if (!keeper->broken && keeper->inbox.empty()) {
        try {
            std::lock_guard lock(pool().mutex);
            pool().idle.push_back(std::move(keeper));
            return;
        } catch (...) {
        }
    }
    if (keeper->pid > 0) {
        signal_keeper(*keeper, SIGKILL);
        try {
            if (!reap_within(keeper->pid, keeper->pidfd.get(), Clock::now() + std::chrono::milliseconds(100))) {
                std::lock_guard lock(pool().mutex);
                pool().unreaped.push_back({keeper->pid, std::move(keeper->pidfd)});
            }
        } catch (...) {
        }
    }
}

bool send_run(KeeperConnection& keeper, ResolvedCommand& command, const int fds[3], Clock::time_point until) {
    // Throws, before anything is sent, when the keeper could not carry it.
    RunHeader header;
    const std::string payload = encode_run(command, header);
    // The header goes whole with the descriptors; a socket that cannot take
    // its 32 bytes is a keeper that reads nothing.
    for (;;) {
        const ssize_t n = send_with_descriptors(keeper.socket.get(), &header, sizeof header, fds, 3);
        if (n == static_cast<ssize_t>(sizeof header)) break;
        if (n >= 0 || errno != EAGAIN || !wait_writable(keeper.socket.get(), until)) {
            keeper.broken = true;
            return false;
        }
    }
    std::size_t sent = 0;
    while (sent < payload.size()) {
        const ssize_t n = ::send(keeper.socket.get(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EINTR || (errno == EAGAIN && wait_writable(keeper.socket.get(), until)))) {
            continue;
        } else {
            keeper.broken = true;
            return false;
        }
    }
    return true;
}

bool send_end(KeeperConnection& keeper) {
    const char byte = end_now;
    for (;;) {
        const ssize_t n = ::send(keeper.socket.get(), &byte, 1, MSG_NOSIGNAL);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        keeper.broken = true;
        return false;
    }
}

ReportStream read_reports(KeeperConnection& keeper, std::vector<ReceivedReport>& reports, Fd* descriptor) {
    char buf[512];
    for (;;) {
        Fd received;
        std::size_t got = 0;
        const ssize_t n = receive_with_descriptors(keeper.socket.get(), buf, sizeof buf, &received, 1, got);
        if (descriptor != nullptr && received.get() >= 0) *descriptor = std::move(received);
        if (n > 0) {
            keeper.inbox.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const bool gone = n == 0 || errno != EAGAIN;
        if (!decode_reports(keeper.inbox, reports)) {
            keeper.broken = true;
            return ReportStream::out_of_step;
        }
        if (!gone) return ReportStream::open;
        keeper.broken = true;
        return ReportStream::gone;
    }
}

int keeper_event_fd(const KeeperConnection& keeper) { return keeper.stops->event.get(); }

bool keeper_stopped(KeeperConnection& keeper) {
    std::uint64_t count = 0;
    (void)!::read(keeper.stops->event.get(), &count, sizeof count);
    return keeper.stops->stopped;
}

bool keeper_held_stopped(const KeeperConnection& keeper) {
    if (keeper.stops->stopped) return true;
    if (keeper.pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(keeper.pid));
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char buf[512];
    const ssize_t n = fd.get() >= 0 ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) return false;
    // "PID (COMM) STATE ...": the state follows the last ')'.
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state == 'T' || state == 't';
}

void signal_keeper(const KeeperConnection& keeper, int signal) noexcept {
    if (keeper.pidfd.get() >= 0) pidfd_signal(keeper.pidfd.get(), signal);
}

std::optional<int> kill_keeper(KeeperConnection& keeper, Clock::time_point until) {
    keeper.broken = true;
    signal_keeper(keeper, SIGKILL);
    return reap_keeper(keeper, until);
}

std::optional<int> reap_keeper(KeeperConnection& keeper, Clock::time_point until) {
    keeper.broken = true;
    const auto status = reap_within(keeper.pid, keeper.pidfd.get(), until);
    if (status) keeper.pid = 0;
    return status;
}

} // namespace platform::lin
