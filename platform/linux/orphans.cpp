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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::lin {
namespace {

// Room for the statuses of many sweeps' orphans, in case one was a tool.
constexpr std::size_t swept_capacity = 4096;

struct Children {
    std::mutex mutex;
    std::multiset<pid_t> tracked;
    SweptStatuses swept{swept_capacity}; // under swept_mutex()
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

// The parent the kernel shows for `pid` now; nothing when it cannot be read.
std::optional<pid_t> parent_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The name in parentheses may hold anything, parentheses included.
    const char* close = std::strrchr(buf, ')');
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) return std::nullopt;
    return static_cast<pid_t>(parent);
}

bool is_tracked(pid_t pid) {
    std::lock_guard lock(children().mutex);
    return children().tracked.count(pid) != 0;
}

// Whether `pid` descends from `root` (0: none) or from an untracked child of
// ours, an orphan that came to the suite. Each step up holds only while the
// process below still has that parent once the next step is read: a parent
// that ended (and whose number was taken) leaves its children to another.
bool of_the_run(pid_t pid, pid_t root, pid_t self) {
    if (root > 0 && pid == root) return true;
    pid_t below = pid;
    std::optional<pid_t> parent = parent_of(below);
    for (int depth = 0; parent && depth < 4096; ++depth) {
        if (root > 0 && *parent == root) return true;
        if (*parent == self) return !is_tracked(below);
        if (*parent <= 1) return false;
        const std::optional<pid_t> next = parent_of(*parent);
        if (parent_of(below) != parent) return false;
        below = *parent;
        parent = next;
    }
    return false;
}

// Whether the process of the pidfd has not exited.
bool running(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Whether the process numbered `pid` has one of the pipes open now.
bool holds_pipe(pid_t pid, const ino_t* pipes, std::size_t count) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", static_cast<long>(pid));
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
                children().swept.record(pid, status);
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

void SweptStatuses::record(pid_t pid, int status) {
    if (capacity_ == 0) return;
    if (const auto it = by_pid_.find(pid); it != by_pid_.end()) {
        by_order_.erase(it->second.order);
        by_pid_.erase(it);
    } else if (by_pid_.size() >= capacity_) {
        by_pid_.erase(by_order_.begin()->second);
        by_order_.erase(by_order_.begin());
    }
    by_pid_[pid] = {next_, status};
    by_order_[next_++] = pid;
}

std::optional<int> SweptStatuses::take(pid_t pid) {
    const auto it = by_pid_.find(pid);
    if (it == by_pid_.end()) return std::nullopt;
    const int status = it->second.status;
    by_order_.erase(it->second.order);
    by_pid_.erase(it);
    return status;
}

std::optional<int> take_swept_status(pid_t pid) {
    std::lock_guard lock(swept_mutex());
    return children().swept.take(pid);
}

std::optional<int> adopt_child_status(pid_t pid) {
    // Under the sweeps' lock: no sweep can reap it between the look here and
    // the look into what sweeps kept.
    std::lock_guard lock(children().mutex);
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid, &status, __WALL | WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == pid) return status;
    if (got < 0 && errno == ECHILD) return take_swept_status(pid);
    return std::nullopt;
}

std::string process_name(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", static_cast<long>(pid));
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char buf[64];
    const ssize_t n = fd.get() >= 0 ? ::read(fd.get(), buf, sizeof buf) : -1;
    if (n <= 0) return "?";
    std::string name(buf, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // The tool chose it: nothing but printable ASCII goes into a report.
    for (char& c : name)
        if (c < 0x20 || c > 0x7e) c = '?';
    return name;
}

// A process found by its number is signalled only through a pidfd opened
// before it is confirmed: the pidfd names whichever process had the number
// when it was opened (P). The pipe is then looked for again under that
// number, and the pidfd shows P still running after that look (and after
// its ancestry was read). P running throughout means its number was never
// free, so the looks saw P's own descriptors and parents; SIGKILL through
// the pidfd reaches P or no one, never a process that took the number later.
void kill_pipe_holders(const ino_t* pipes, std::size_t count, pid_t root, bool end_root,
                       std::vector<std::string>* outside) noexcept {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (number <= 0 || *end != '\0' || number == self) continue;
        const auto pid = static_cast<pid_t>(number);
        if (!holds_pipe(pid, pipes, count)) continue;
        const Fd pidfd(pidfd_open_of(pid));
        if (pidfd.get() < 0) continue;
        if (!holds_pipe(pid, pipes, count)) continue;
        const bool ours = of_the_run(pid, root, self);
        if (!running(pidfd.get())) continue;
        if (ours) {
            if (pid != root || end_root) pidfd_signal(pidfd.get(), SIGKILL);
        } else if (outside != nullptr) {
            try {
                std::string named = "pid " + std::to_string(pid) + " (" + process_name(pid) + ")";
                if (running(pidfd.get())) outside->push_back(std::move(named));
            } catch (...) {
            }
        }
    }
    ::closedir(proc);
}

} // namespace platform::lin
