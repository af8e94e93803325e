// Paths as a confined tool sees them, to name the calls it is stopped at
// that the kernel then decides (the calls the keeper carries out on the
// tool's behalf are in confine_acts.cpp).
// Invariants: nothing here opens or changes a file, it only looks (lstat,
// readlink); links are resolved here one component at a time, at most 40,
// with the tool's /proc/self and /proc/thread-self standing for its own pid.
#include "platform/linux/confine_calls.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::confine {

std::optional<std::string> read_link(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) >= target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

bool is_beneath(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    return path.size() >= folder.size() && path.substr(0, folder.size()) == folder &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}
bool exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// The file a descriptor of the process names: nullopt for an object with no
// path (a pipe, a socket) or a process that is gone.
std::optional<std::string> descriptor_path(pid_t pid, int fd) {
    std::string link = "/proc/" + std::to_string(pid);
    link += fd == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(fd);
    auto target = read_link(link);
    if (!target) return std::nullopt; // errno says why: EACCES for a tool we may not look into
    if (target->empty() || target->front() != '/') {
        errno = 0;
        return std::nullopt;
    }
    return target;
}

// Resolves every link of an absolute path as the process would see it
// ("/proc/self" is its own); the last component's only when `follow`.
// nullopt when the path cannot lead to a file with a name (a pipe behind
// /dev/stdout), runs into too many links, or a folder on the way is missing.
std::optional<std::string> resolve(const std::string& path, bool follow, pid_t pid) {
    std::vector<std::string> pending; // components still to walk, last first
    auto push = [&](std::string_view text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            if (end > start) parts.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
    };
    push(path);
    std::string current = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (part == ".") continue;
        if (part == "..") {
            current = parent_of(current);
            continue;
        }
        std::string next = current == "/" ? "/" + part : current + "/" + part;
        if (next == "/proc/self") {
            current = "/proc/" + std::to_string(pid);
            continue;
        }
        if (next == "/proc/thread-self") {
            current = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
            continue;
        }
        if (last && !follow) return next;
        struct stat info{};
        if (::lstat(next.c_str(), &info) != 0) {
            if (last && errno == ENOENT) return next;
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) {
            current = std::move(next);
            continue;
        }
        if (++links > 40) return std::nullopt;
        const auto target = read_link(next);
        if (!target || target->empty()) return std::nullopt;
        if (target->front() != '/') {
            // "pipe:[123]" and the like behind /proc/PID/fd: no file there.
            if (next.starts_with("/proc/") && target->find('/') == std::string::npos &&
                target->find(":[") != std::string::npos)
                return std::nullopt;
        } else {
            current = "/";
        }
        push(*target);
    }
    return current;
}

} // namespace platform::confine
