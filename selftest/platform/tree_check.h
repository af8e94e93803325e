#pragma once
// Whether the processes a test child left behind are still alive. A process
// that was killed but not yet reaped (its new parent may never reap it) is a
// zombie: signalling it succeeds, yet it runs no more, so it counts as gone.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace selftest {

inline bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "PID (COMM) STATE ...": the state follows the last ')'.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Waits until none of the processes is alive; a killed process takes a
// moment to go. Gives up after a minute so a broken build fails instead of hanging.
inline bool all_gone(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 6000; ++i) {
        bool any = false;
        for (pid_t pid : pids) any = any || alive(pid);
        if (!any) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The process ids a test child wrote to a file, separated by white space.
inline std::vector<pid_t> read_pids(const std::string& path) {
    std::ifstream in(path);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Ends the processes for good, so that a failed test leaves nothing running.
inline void kill_all(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        if (pid > 1) ::kill(pid, SIGKILL);
}

} // namespace selftest
