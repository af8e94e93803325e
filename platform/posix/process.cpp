#include "platform/process.h"

#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// Closes the descriptor when it goes out of scope.
class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Keeps a descriptor above the standard ones, so that dup2 onto 0, 1 and 2 in
// the child can never overwrite another pipe end (possible when the suite was
// started with a standard stream closed).
void move_above_standard(Fd& fd) {
    if (fd.get() > 2) return;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw Error::from_os(errno);
    fd.reset(moved);
}

// Every descriptor we create is close-on-exec, so a child started by another
// thread at the same moment never inherits one of our pipe ends.
void open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::from_os(errno);
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    move_above_standard(pipe.read);
    move_above_standard(pipe.write);
}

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
        std::size_t colon = path.find(':');
        std::string_view entry = path.substr(0, colon);
        std::string candidate = entry.empty() ? std::string(".") : std::string(entry);
        candidate += '/';
        candidate += name;
        int error = probe_executable(candidate);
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
            std::string_view existing = *it;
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

class SpawnSetup {
public:
    SpawnSetup() {
        if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw Error::from_os(rc);
        if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw Error::from_os(rc);
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

void check(int rc) {
    if (rc != 0) throw Error::from_os(rc);
}

// Reads both output pipes until each reaches its end. A stream whose read
// fails is left empty and no longer read.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    char buf[65536];
    Fd* fds[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (;;) {
        pollfd polls[2];
        int count = 0;
        int index[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            polls[count] = pollfd{fds[i]->get(), POLLIN, 0};
            index[count++] = i;
        }
        if (count == 0) return;
        if (::poll(polls, count, -1) < 0) {
            if (errno == EINTR) continue;
            // Reading one pipe after the other could block on a full one;
            // count it as a failed read of both.
            for (int i = 0; i < 2; ++i) {
                if (fds[i]->get() >= 0) sinks[i]->clear();
                fds[i]->reset();
            }
            return;
        }
        for (int k = 0; k < count; ++k) {
            if (polls[k].revents == 0) continue;
            int i = index[k];
            ssize_t n = ::read(fds[i]->get(), buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                sinks[i]->clear();
                fds[i]->reset();
            }
        }
    }
}

ExitStatus wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error::from_os(errno);
    }
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.code = static_cast<std::int32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace

ProcessOutput run_process(const Command& command) {
    if (command.program.empty()) throw Error::from_os(ENOENT);

    std::vector<std::string> env = child_environment(command);
    std::string program = command.program.find('/') != std::string::npos
                              ? absolute(command.program)
                              : search_path(command.program, find_value(env, "PATH"));

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    Pipe in, out, err;
    open_pipe(in);
    open_pipe(out);
    open_pipe(err);

    SpawnSetup setup;
    check(::posix_spawn_file_actions_adddup2(setup.actions(), in.read.get(), 0));
    check(::posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), 1));
    check(::posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), 2));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere without close-on-exec (a log file, say)
    // stay out of the child as well.
    check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
#endif
    if (command.working_dir) {
        check(::posix_spawn_file_actions_addchdir_np(setup.actions(), command.working_dir->c_str()));
    }
    // The suite ignores SIGPIPE and may block signals on its threads; the
    // child starts with default dispositions and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check(::posix_spawnattr_setsigdefault(setup.attr(), &all));
    check(::posix_spawnattr_setsigmask(setup.attr(), &none));
    check(::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    pid_t pid = 0;
    // glibc reports a failed exec (missing or non-executable program, bad
    // working directory) as the return value, not as exit status 127.
    check(::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()));

    // Our copies of the child's ends must go, or the reads below never see
    // end of file; closing the input's write end gives the child end of input.
    in.read.reset();
    in.write.reset();
    out.write.reset();
    err.write.reset();

    ProcessOutput result;
    try {
        drain(out.read, err.read, result.out, result.err);
    } catch (...) {
        out.read.reset();
        err.read.reset();
        try {
            wait_for(pid);
        } catch (...) {
        }
        throw;
    }
    result.status = wait_for(pid);
    return result;
}

} // namespace platform
