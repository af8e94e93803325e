#include "platform/linux/orphans.h"
#include "platform/linux/pidfd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::lin {
namespace {

struct Children {
    std::mutex mutex;
    std::multiset<pid_t> tracked;
    std::map<pid_t, int> swept; // statuses reaped by sweeps, until taken
};

// Never destroyed: runs may still be under way while the process exits.
Children& children() {
    static Children* const instance = new Children;
    return *instance;
}

std::mutex& swept_mutex() {
    static std::mutex* const instance = new std::mutex;
    return *instance;
}

// Every child of this process: each thread has its own list, and an orphan
// may come to any of them.
std::vector<pid_t> list_children() {
    std::vector<pid_t> pids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return pids;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        FILE* file = std::fopen(path.c_str(), "re");
        if (file == nullptr) continue;
        long pid;
        while (std::fscanf(file, "%ld", &pid) == 1) pids.push_back(static_cast<pid_t>(pid));
        std::fclose(file);
    }
    ::closedir(tasks);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

// Whether the process numbered `pid` has one of the pipes open now.
bool holds_pipe(long pid, const ino_t* pipes, std::size_t count) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    DIR* fds = ::opendir(path);
    if (fds == nullptr) return false;
    bool holds = false;
    while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        char link[64];
        const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(link, "pipe:[%lu]", &inode) != 1) continue;
        if (std::find(pipes, pipes + count, static_cast<ino_t>(inode)) != pipes + count) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

} // namespace

Fd open_child_pidfd(pid_t pid) noexcept {
    const int fd = pidfd_open_of(pid);
    return Fd(fd >= 0 ? fd : -1);
}

bool wait_exits(const int* pidfds, std::size_t count, Clock::time_point until) noexcept {
    std::vector<pollfd> polls;
    try {
        for (std::size_t i = 0; i < count; ++i) polls.push_back({pidfds[i], POLLIN, 0});
    } catch (...) {
        return false;
    }
    // A pidfd stays readable once its process has exited, so finished ones
    // are simply dropped from the next poll.
    while (!polls.empty()) {
        const int ready = ::poll(polls.data(), polls.size(), millis_until(until));
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0) return false;
        std::erase_if(polls, [](const pollfd& p) { return p.revents != 0; });
    }
    return true;
}

void become_subreaper() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

std::mutex& children_mutex() { return children().mutex; }

void track_child(pid_t pid) { children().tracked.insert(pid); }

void untrack_child(pid_t pid) {
    std::lock_guard lock(children().mutex);
    auto& tracked = children().tracked;
    if (auto it = tracked.find(pid); it != tracked.end()) tracked.erase(it);
}

Sweep sweep_orphans(Clock::time_point until) {
    Sweep sweep;
    std::set<pid_t> killed;
    std::lock_guard lock(children().mutex);
    for (;;) {
        std::vector<pid_t> orphans;
        for (pid_t pid : list_children())
            if (children().tracked.count(pid) == 0) orphans.push_back(pid);
        std::vector<pid_t> alive;
        for (pid_t pid : orphans) {
            int status = 0;
            const pid_t got = ::waitpid(pid, &status, __WALL | WNOHANG);
            if (got == pid) {
                std::lock_guard swept_lock(swept_mutex());
                auto& swept = children().swept;
                if (swept.size() > 4096) swept.erase(swept.begin());
                swept[pid] = status;
            } else if (got == 0) {
                alive.push_back(pid);
            }
        }
        if (alive.empty()) break;
        if (Clock::now() >= until) {
            sweep.unended.assign(alive.begin(), alive.end());
            break;
        }
        // Each is an unreaped child of ours, so its number is still its own
        // while its pidfd is opened. The kernel hands a dying process's
        // children to us before its pidfd turns readable, so once every
        // killed one has exited the next listing holds whatever came next.
        std::vector<Fd> pidfds;
        std::vector<int> waiting;
        for (pid_t pid : alive) {
            Fd pidfd = open_child_pidfd(pid);
            if (pidfd.get() < 0) {
                ::kill(pid, SIGKILL);
            } else {
                pidfd_signal(pidfd.get(), SIGKILL);
                waiting.push_back(pidfd.get());
                pidfds.push_back(std::move(pidfd));
            }
            killed.insert(pid);
        }
        // Without a single pidfd (out of descriptors) there is nothing to
        // wait on: what is left is named.
        if (waiting.empty()) until = Clock::now();
        else wait_exits(waiting.data(), waiting.size(), until);
    }
    sweep.ended = killed.size() - std::min(killed.size(), sweep.unended.size());
    return sweep;
}

std::optional<int> take_swept_status(pid_t pid) {
    std::lock_guard lock(swept_mutex());
    auto& swept = children().swept;
    const auto it = swept.find(pid);
    if (it == swept.end()) return std::nullopt;
    const int status = it->second;
    swept.erase(it);
    return status;
}

// A process found by its number is signalled only through a pidfd opened
// before it is confirmed: the pidfd names whichever process had the number
// when it was opened (P). The pipe is then looked for again under that
// number, and a null signal through the pidfd shows P not yet reaped after
// that look. P unreaped throughout means its number was never free, so the
// look saw P's own descriptors; SIGKILL through the pidfd reaches P or no
// one, never a process that took the number later.
void kill_pipe_holders(const ino_t* pipes, std::size_t count) noexcept {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        if (!holds_pipe(pid, pipes, count)) continue;
        const Fd pidfd(pidfd_open_of(static_cast<pid_t>(pid)));
        if (pidfd.get() < 0) continue;
        if (!holds_pipe(pid, pipes, count)) continue;
        if (pidfd_signal(pidfd.get(), 0) != 0) continue;
        pidfd_signal(pidfd.get(), SIGKILL);
    }
    ::closedir(proc);
}

} // namespace platform::lin
