#include "platform/linux/orphans.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <dirent.h>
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

} // namespace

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
        for (pid_t pid : alive) {
            ::kill(pid, SIGKILL);
            killed.insert(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

void kill_pipe_holders(const ino_t* pipes, std::size_t count) noexcept {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR* fds = ::opendir(path);
        if (fds == nullptr) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char link[64];
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(link, "pipe:[%lu]", &inode) != 1) continue;
            if (std::find(pipes, pipes + count, static_cast<ino_t>(inode)) != pipes + count) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
}

} // namespace platform::lin
