// Resolving a tool's program and environment, and the posix_spawn set-up
// of its start (invariants in spawn.h).
#include "platform/linux/spawn.h"

#include "platform/error.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::lin {
namespace {

std::string current_dir() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE) throw Error::from_os(errno);
        buf.resize(buf.size() * 2);
    }
}

// A relative path is made absolute against the suite's own working directory,
// so a child given another working directory still runs the same program.
std::string absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::string dir = current_dir();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + path;
}

// Whether a file exists and can be executed; EACCES when it exists but cannot.
int probe_executable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

// Looks a bare program name up on PATH as execvp does (an empty entry is the
// current directory; without PATH the default "/bin:/usr/bin"). The PATH is
// the child's, so an override applies to the lookup too.
std::string search_path(const std::string& name, const char* path_value) {
    std::string_view path = path_value != nullptr ? path_value : "/bin:/usr/bin";
    bool denied = false;
    for (;;) {
        const std::size_t colon = path.find(':');
        const std::string_view entry = path.substr(0, colon);
        std::string candidate = entry.empty() ? std::string(".") : std::string(entry);
        candidate += '/';
        candidate += name;
        const int error = probe_executable(candidate);
        if (error == 0) return absolute(candidate);
        if (error == EACCES) denied = true;
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    throw Error::from_os(denied ? EACCES : ENOENT);
}

// The inherited environment with the overrides applied in order; an override
// replaces every entry of the same name.
std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
    for (const auto& [name, value] : command.env_overrides) {
        std::string assignment = name + "=" + value;
        bool placed = false;
        for (auto it = env.begin(); it != env.end();) {
            const std::string_view existing = *it;
            if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
                existing[name.size()] == '=') {
                if (!placed) {
                    *it = assignment;
                    placed = true;
                    ++it;
                } else {
                    it = env.erase(it);
                }
            } else {
                ++it;
            }
        }
        if (!placed) env.push_back(std::move(assignment));
    }
    return env;
}

const char* find_value(const std::vector<std::string>& env, std::string_view name) {
    for (const std::string& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return entry.c_str() + name.size() + 1;
    }
    return nullptr;
}

} // namespace

ResolvedCommand resolve(const Command& command) {
    if (command.program.empty()) throw Error::from_os(ENOENT);
    ResolvedCommand resolved;
    resolved.env = child_environment(command);
    resolved.program = command.program.find('/') != std::string::npos
                           ? absolute(command.program)
                           : search_path(command.program, find_value(resolved.env, "PATH"));
    resolved.args.reserve(command.args.size() + 1);
    resolved.args.push_back(command.program);
    resolved.args.insert(resolved.args.end(), command.args.begin(), command.args.end());
    resolved.working_dir = command.working_dir;
    resolved.write_roots = command.write_roots;
    resolved.allow_network = command.allow_network;
    return resolved;
}

std::vector<char*> c_array(std::vector<std::string>& strings) {
    std::vector<char*> array;
    array.reserve(strings.size() + 1);
    for (std::string& s : strings) array.push_back(s.data());
    array.push_back(nullptr);
    return array;
}

SpawnSetup::SpawnSetup() {
    check_spawn_call(::posix_spawn_file_actions_init(&actions_));
    if (const int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions_);
        throw Error::from_os(rc);
    }
}

SpawnSetup::~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
}

void set_up_tool_spawn(SpawnSetup& setup, int in, int out, int err, const std::optional<std::string>& working_dir) {
    check_spawn_call(::posix_spawn_file_actions_adddup2(setup.actions(), in, 0));
    check_spawn_call(::posix_spawn_file_actions_adddup2(setup.actions(), out, 1));
    check_spawn_call(::posix_spawn_file_actions_adddup2(setup.actions(), err, 2));
    // Descriptors opened without close-on-exec (a log file, say) stay out of
    // the child as well; the C library falls back to closing them one by one
    // where the kernel lacks close_range.
    check_spawn_call(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
    if (working_dir) check_spawn_call(::posix_spawn_file_actions_addchdir_np(setup.actions(), working_dir->c_str()));
    // The suite ignores SIGPIPE and may block signals on its threads; the
    // child starts with default dispositions and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check_spawn_call(::posix_spawnattr_setsigdefault(setup.attr(), &all));
    check_spawn_call(::posix_spawnattr_setsigmask(setup.attr(), &none));
    // A session of its own, and so a process group of its own: the tool has
    // no controlling terminal, so it can neither open the suite's (/dev/tty)
    // nor be stopped reading it, a terminal's Ctrl-C reaches the suite
    // alone, which decides, and the tool's group can be signalled at once.
    check_spawn_call(::posix_spawnattr_setflags(setup.attr(),
                                     POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID));
}

} // namespace platform::lin
