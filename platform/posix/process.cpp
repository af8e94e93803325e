#include "platform/process.h"

#include "platform/error.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#endif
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
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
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

#ifdef __linux__
// On Linux each tool runs under a keeper: a process of the suite's (sharing
// its memory where it can, see below, else forked) that is a child subreaper, so everything the tool starts stays its
// descendant whatever it does (a new session, a double fork, streams on
// /dev/null). When the run ends the keeper ends every process still in its
// tree and reports the tool's own wait status. It also ends the tree when
// the suite goes away, SIGKILL included: its control pipe then reads end of
// file. The keeper runs beside (or in a forked copy of) a threaded program,
// so it only makes system calls and never allocates.

// Records the keeper writes to its report pipe.
struct KeeperRecord {
    std::int32_t kind = 0;   // keeper_started or keeper_ended
    std::int32_t value = 0;  // started: 0 or the spawn error; ended: the tool's wait status
    std::uint32_t count = 0; // ended: leftover processes ended
};
constexpr std::int32_t keeper_started = 1;
constexpr std::int32_t keeper_ended = 2;

// The byte the suite writes to a keeper's control pipe to end the tree
// now; end of file means the suite is gone and counts as an end too.
constexpr char control_end = 'K';

struct KeeperSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    SpawnSetup* spawn;
    int control;          // read end of the control pipe
    int report;           // write end of the report pipe
    int child_fds[3];     // the tool's ends of its standard streams
    int output_fds[2];    // the suite's read ends of the tool's output pipes
};

// The control channel is a socket pair, so that a word to a keeper that is
// gone fails with EPIPE instead of raising SIGPIPE in the suite; it never
// blocks either.
void open_control(Pipe& control) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Error::from_os(errno);
    control.read.reset(fds[0]);
    control.write.reset(fds[1]);
    move_above_standard(control.read);
    move_above_standard(control.write);
    if (::fcntl(control.write.get(), F_SETFL, O_NONBLOCK) != 0) throw Error::from_os(errno);
}

void send_control(int fd, char byte) noexcept { (void)::send(fd, &byte, 1, MSG_NOSIGNAL); }

void keeper_write(int fd, const KeeperRecord& record) noexcept {
    (void)!::write(fd, &record, sizeof record);
}

// Sends SIGKILL to every child listed in the kernel's children file; the
// pids of unreaped children cannot have been reused.
bool kill_children(int children_fd) noexcept {
    char buf[4096];
    long pid = 0;
    bool in_number = false, any = false;
    if (::lseek(children_fd, 0, SEEK_SET) != 0) return false;
    for (;;) {
        const ssize_t n = ::read(children_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                in_number = true;
            } else if (in_number) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                any = true;
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
    }
    return any;
}

[[noreturn]] void keeper_main(const KeeperSetup& setup) noexcept {
    // A copy on the keeper's own stack: the caller's frame is only certain
    // to be there while the tool is being started.
    const KeeperSetup k = setup;
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // A group of its own, away from the terminal's Ctrl-C, which is the suite's to handle.
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Only the pipes of this run stay open: another run's descriptors held
    // here would keep its pipes from closing, and the suite's console would
    // stay open for whoever reads it.
    int keep[7] = {k.control, k.report, k.child_fds[0], k.child_fds[1], k.child_fds[2], k.output_fds[0], k.output_fds[1]};
    std::sort(keep, keep + 7);
    unsigned low = 0;
    for (int fd : keep) {
        if (fd >= static_cast<int>(low)) {
            if (static_cast<unsigned>(fd) > low) ::syscall(SYS_close_range, low, static_cast<unsigned>(fd) - 1, 0);
            low = static_cast<unsigned>(fd) + 1;
        }
    }
    ::syscall(SYS_close_range, low, ~0U, 0);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    char children_path[64];
    std::snprintf(children_path, sizeof children_path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
    const int children_fd = ::open(children_path, O_RDONLY | O_CLOEXEC);

    pid_t tool = 0;
    int error = ::posix_spawn(&tool, k.program, k.spawn->actions(), k.spawn->attr(), k.argv, k.envp);
    if (error == 0 && (sfd < 0 || children_fd < 0)) error = ENOSYS;
    // Written before the tool's pipes can close: the suite reads it once they have.
    keeper_write(k.report, KeeperRecord{keeper_started, error, 0});
    for (int fd : k.child_fds) ::close(fd);
    if (error != 0) {
        if (tool > 0) {
            ::kill(-tool, SIGKILL);
            ::kill(tool, SIGKILL);
            ::waitpid(tool, nullptr, 0);
        }
        ::_exit(0);
    }

    // The run is over once the tool has exited and nothing holds its output
    // pipes any more (a descendant still writing to them keeps the run going,
    // as the suite reads to the end). The read ends report that as a hang-up;
    // their data is the suite's to read.
    bool tool_done = false, end_now = false;
    int tool_status = 0;
    // Whether a reaped process was the tool, whose status is then kept.
    auto reaped_tool = [&](pid_t pid, int status) {
        if (pid != tool) return false;
        tool_done = true;
        tool_status = status;
        return true;
    };
    int outputs[2] = {k.output_fds[0], k.output_fds[1]};
    for (;;) {
        int status = 0;
        pid_t pid;
        // Orphans that end by themselves during the run are reaped as they come.
        while ((pid = ::waitpid(-1, &status, __WALL | WNOHANG)) > 0) reaped_tool(pid, status);
        if (tool_done && outputs[0] < 0 && outputs[1] < 0) break;
        pollfd polls[4] = {{k.control, POLLIN, 0}, {sfd, POLLIN, 0}, {outputs[0], 0, 0}, {outputs[1], 0, 0}};
        if (::poll(polls, 4, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (polls[2 + i].revents != 0) {
                ::close(outputs[i]);
                outputs[i] = -1;
            }
        }
        if (polls[0].revents != 0) {
            char byte = 0;
            const ssize_t n = ::read(k.control, &byte, 1);
            if (n == 0 || (n == 1 && byte == control_end) || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                end_now = true;
                break;
            }
        }
        if (polls[1].revents != 0) {
            signalfd_siginfo info;
            while (::read(sfd, &info, sizeof info) > 0) {
            }
        }
    }
    if (end_now && !tool_done) {
        ::kill(-tool, SIGKILL);
        ::kill(tool, SIGKILL);
    }
    // Whatever is left in the tree is ended, round after round: the
    // children of an ended process become ours in turn.
    std::uint32_t ended = 0;
    auto reaped = [&](pid_t pid, int status) {
        if (!reaped_tool(pid, status) && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++ended;
    };
    for (;;) {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, __WALL | WNOHANG)) > 0) reaped(pid, status);
        if (pid < 0 && errno == ECHILD) break;
        if (tool_done || end_now) kill_children(children_fd);
        pid = ::waitpid(-1, &status, __WALL);
        if (pid > 0) reaped(pid, status);
    }
    keeper_write(k.report, KeeperRecord{keeper_ended, tool_status, ended});
    ::_exit(0);
}

#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define GOLDEN_SHARED_KEEPER 1
// Forking the suite for every keeper copies its page tables and makes every
// page the suite then writes fault while the keeper lives: most of a tool
// run's cost. So a keeper is a process that shares the suite's memory
// (clone with CLONE_VM, its own descriptors and signal state), on a stack of
// its own and with the thread-local block of a thread that does nothing but
// lend it: errno, the stack guard and the cancellation state the C library
// keeps there are then the keeper's alone. The keeper only reads what the
// suite set up before the clone, and the suite frees the slot only after
// reaping the keeper. Sanitizers keep per-thread state the keeper would
// share, so their builds fork keepers.
struct KeeperSlot {
    void* tls = nullptr;        // the lending thread's thread pointer
    char* stack_top = nullptr;  // the keeper's stack, growing down
    KeeperSlot* next = nullptr; // in the list of free slots
    pid_t exiting = 0;          // a keeper that said its last word and is not yet reaped
};

constexpr std::size_t keeper_stack_size = 256 * 1024;

struct KeeperSlots {
    std::mutex mutex;
    std::condition_variable parked;
    KeeperSlot* free = nullptr;
    void* newest_tls = nullptr; // handed over by a lending thread once it is parked
};

KeeperSlots& keeper_slots() {
    static KeeperSlots* const instance = new KeeperSlots; // lenders outlive static destruction
    return *instance;
}

// A lending thread: it blocks every signal, hands over its thread pointer
// and sleeps for the life of the process, touching its thread-local block
// no more.
void* lend_thread_block(void*) {
    // Named for what it is, not after the case whose run made it.
    ::pthread_setname_np(::pthread_self(), "keeper-lender");
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    void* tls = nullptr;
    asm volatile("mov %%fs:0, %0" : "=r"(tls));
    KeeperSlots& slots = keeper_slots();
    {
        std::lock_guard lock(slots.mutex);
        slots.newest_tls = tls;
    }
    slots.parked.notify_all();
    for (;;) ::pause();
}

// A free slot, or a new one; nullptr when none can be made (the keeper is
// forked then). A slot whose keeper is still exiting is taken once it is
// reaped.
KeeperSlot* acquire_keeper_slot() noexcept {
    KeeperSlots& slots = keeper_slots();
    std::unique_lock lock(slots.mutex);
    for (KeeperSlot** link = &slots.free; *link != nullptr; link = &(*link)->next) {
        KeeperSlot* slot = *link;
        if (slot->exiting > 0) {
            const pid_t pid = ::waitpid(slot->exiting, nullptr, WNOHANG);
            if (pid == 0 || (pid < 0 && errno != ECHILD)) continue;
            slot->exiting = 0;
        }
        *link = slot->next;
        return slot;
    }
    // Made under the lock, one at a time, so that each lender's hand-over is
    // its own; it happens once per tool run that runs at the same time.
    void* stack = ::mmap(nullptr, keeper_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    // The lowest page guards against an overflow running into other memory.
    (void)::mprotect(stack, 4096, PROT_NONE);
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        ::munmap(stack, keeper_stack_size);
        return nullptr;
    }
    ::pthread_attr_setstacksize(&attr, 64 * 1024);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    slots.newest_tls = nullptr;
    pthread_t lender;
    const int rc = ::pthread_create(&lender, &attr, lend_thread_block, nullptr);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        ::munmap(stack, keeper_stack_size);
        return nullptr;
    }
    slots.parked.wait(lock, [&] { return slots.newest_tls != nullptr; });
    auto* slot = new (std::nothrow) KeeperSlot;
    if (slot == nullptr) return nullptr; // the lender sleeps on, unused
    slot->tls = slots.newest_tls;
    slot->stack_top = static_cast<char*>(stack) + keeper_stack_size;
    return slot;
}

// Gives the slot back; `exiting` is its keeper when that is still to be
// reaped: its tree is gone and it is only exiting, so the run need not wait.
void release_keeper_slot(KeeperSlot* slot, pid_t exiting = 0) noexcept {
    KeeperSlots& slots = keeper_slots();
    std::lock_guard lock(slots.mutex);
    slot->exiting = exiting;
    slot->next = slots.free;
    slots.free = slot;
}

int shared_keeper_entry(void* setup) { keeper_main(*static_cast<const KeeperSetup*>(setup)); }

// A slot lent to one keeper. The keeper reads the caller's frame while it
// starts the tool, and uses the slot until it exits: a run that leaves
// before it reaped its keeper ends and reaps it here first.
struct KeeperLease {
    KeeperSlot* slot = nullptr;
    pid_t pid = 0;    // the keeper, until it is reaped
    int control = -1; // its control channel
    KeeperLease() = default;
    KeeperLease(const KeeperLease&) = delete;
    KeeperLease& operator=(const KeeperLease&) = delete;
    ~KeeperLease() {
        if (slot == nullptr) return;
        if (pid > 0) {
            send_control(control, control_end);
            while (::waitpid(pid, nullptr, 0) < 0) {
                // Not known to have exited: the slot may still be in use.
                if (errno != EINTR) return;
            }
        }
        release_keeper_slot(slot);
    }
    // The keeper has ended its tree and reported: it is left to exit, and
    // is reaped when its slot is taken again.
    void hand_back() noexcept {
        release_keeper_slot(slot, pid);
        slot = nullptr;
    }
};
#endif
#endif

using Clock = std::chrono::steady_clock;

// After a child's tree was ended, its pipes are read this much longer at
// most: whatever it wrote before is still in them, and a descendant that
// escaped the tree may hold them open for ever.
constexpr auto read_after_end = std::chrono::seconds(1);
// When, in that second, descendants that escaped are looked for: first when
// the pipes are still open a moment after the end (usually they close with
// the tree), then again now and then.
constexpr auto first_scan_after = std::chrono::milliseconds(50);
constexpr auto rescan_interval = std::chrono::milliseconds(100);

// One child that run_process is running, linked into the registry while it
// can be ended: from just after its start until just before it is reaped, so
// that its process id cannot have been reused when it is signalled.
struct Running {
    pid_t pid = 0;
    int control = -1; // the keeper's control pipe, when the child is a keeper
    ino_t pipes[2] = {}; // the inodes of its output pipes
    Running* prev = nullptr;
    Running* next = nullptr;
};

// Every running child, and whether the process is ending. The wake pipe
// becomes readable for good when it is, so that every run waiting in poll
// notices at once.
struct Registry {
    std::mutex mutex;
    Running* head = nullptr;
    bool ending = false;
    int wake_read = -1;
    int wake_write = -1;
};

// Never destroyed: a run may still be under way on another thread while the
// process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// The wake pipe's read end, made on first use.
int wake_fd() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.wake_read < 0) {
        Pipe wake;
        open_pipe(wake);
        if (::fcntl(wake.write.get(), F_SETFL, O_NONBLOCK) != 0) throw Error::from_os(errno);
        reg.wake_read = wake.read.get();
        reg.wake_write = wake.write.get();
        // Both ends live as long as the process.
        wake.read.release();
        wake.write.release();
    }
    return reg.wake_read;
}

// A keeper is asked to end its tree; it must never be killed itself, or
// its tree would go to init. A child without one leads its own process
// group: one signal ends it and everything it started that stayed in the
// group. The child itself is signalled too in case it moved to another group.
void kill_tree(const Running& running) noexcept {
#ifdef __linux__
    if (running.control >= 0) {
        send_control(running.control, control_end);
        return;
    }
#endif
    ::kill(-running.pid, SIGKILL);
    ::kill(running.pid, SIGKILL);
}

// A descendant that left the group (setsid) and still holds a write end of
// the child's output pipes is found by that: every process holding one of
// those pipes is ended. Only the child's tree can hold them, since our own
// copies were closed after the start.
void kill_pipe_holders(const ino_t* pipes, std::size_t count) noexcept {
#ifdef __linux__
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
#else
    (void)pipes;
    (void)count;
#endif
}

// Links a started child into the registry; a child started while or after
// the process began ending is ended at once.
class Registration {
public:
    explicit Registration(Running& running) : running_(running) {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        running_.next = reg.head;
        if (reg.head != nullptr) reg.head->prev = &running_;
        reg.head = &running_;
        if (reg.ending) kill_tree(running_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

    // Unlinks the child; it must happen before the child is reaped.
    void release() noexcept {
        if (released_) return;
        released_ = true;
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (running_.prev != nullptr) running_.prev->next = running_.next;
        else reg.head = running_.next;
        if (running_.next != nullptr) running_.next->prev = running_.prev;
    }

private:
    Running& running_;
    bool released_ = false;
};

bool ending() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.ending;
}

int millis_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

// Reads a running child's output and waits for it, within its limits.
class Supervisor {
public:
    Supervisor(Running& running, const RunLimits& limits, Clock::time_point started, int wake)
        : running_(running), wake_(wake) {
        if (limits.timeout && *limits.timeout < std::chrono::hours(24 * 365 * 100))
            deadline_ = started + std::chrono::ceil<Clock::duration>(*limits.timeout);
        if (limits.output_limit)
            limit_ = static_cast<std::size_t>(std::min<std::uint64_t>(*limits.output_limit, SIZE_MAX));
    }

    Stopped stopped() const { return stopped_; }
    OutputStream over_limit() const { return over_limit_; }

    // Ends the child's tree, once; the first reason is the one reported.
    void stop(Stopped why, OutputStream stream = OutputStream::out) noexcept {
        if (stopped_ != Stopped::no) return;
        stopped_ = why;
        over_limit_ = stream;
        kill_tree(running_);
        const auto now = Clock::now();
        read_until_ = now + read_after_end;
        next_scan_ = now + first_scan_after;
    }

    // Reads both output pipes until each reaches its end, or, once the tree
    // was ended, for a second at most. A stream whose read fails is left
    // empty and no longer read.
    void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
        char buf[65536];
        Fd* fds[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&out, &err};
        for (;;) {
            pollfd polls[3];
            int count = 0;
            int index[3];
            for (int i = 0; i < 2; ++i) {
                if (fds[i]->get() < 0) continue;
                polls[count] = pollfd{fds[i]->get(), POLLIN, 0};
                index[count++] = i;
            }
            if (count == 0) return;
            if (stopped_ == Stopped::no) {
                polls[count] = pollfd{wake_, POLLIN, 0};
                index[count++] = -1;
            }
            const int wait = wait_millis();
            if (wait < 0 && stopped_ != Stopped::no) {
                // The second after the end is over: what is still open is
                // held by something that escaped; stop reading it.
                for (Fd* fd : fds) fd->reset();
                return;
            }
            const int ready = ::poll(polls, static_cast<nfds_t>(count), wait);
            if (ready < 0) {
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
                const int i = index[k];
                if (i < 0) {
                    stop(Stopped::ended);
                    continue;
                }
                const ssize_t n = ::read(fds[i]->get(), buf, sizeof buf);
                if (n > 0) {
                    const std::size_t room = limit_ - std::min(limit_, sinks[i]->size());
                    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                    sinks[i]->append(buf, keep);
                    if (keep < static_cast<std::size_t>(n))
                        stop(Stopped::output_limit, i == 0 ? OutputStream::out : OutputStream::err);
                } else if (n == 0) {
                    fds[i]->reset();
                } else if (errno != EINTR && errno != EAGAIN) {
                    sinks[i]->clear();
                    fds[i]->reset();
                }
            }
        }
    }

    // Waits until the child has exited, without reaping it, so that its
    // process id stays its own while it can still be signalled.
    // With an exit notice (a keeper's report pipe), waits only until that
    // becomes readable: the keeper's last word is then there, or it is gone.
    void wait_exited(int exit_notice) {
        if (exit_notice >= 0) {
            wait_notice(exit_notice);
            return;
        }
        for (;;) {
            int options = WEXITED | WNOWAIT;
            // After the notice the child is ending: no need to look again and again.
            if (exit_notice < 0 && stopped_ == Stopped::no && deadline_) options |= WNOHANG;
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(running_.pid), &info, options) != 0) {
                if (errno == EINTR) continue;
                throw Error::from_os(errno);
            }
            if (info.si_pid != 0) return;
            // Not yet exited, with a deadline to keep: look again shortly
            // (a child that closed its output but lives on; rare).
            const auto now = Clock::now();
            if (now >= *deadline_) {
                stop(Stopped::timeout);
                continue;
            }
            pollfd wake{wake_, POLLIN, 0};
            if (::poll(&wake, 1, std::min(millis_until(*deadline_, now), 10)) > 0) stop(Stopped::ended);
        }
    }

private:
    // Waits until the notice pipe becomes readable (the child writes its last
    // words there, or dies), within the deadline and the wake pipe.
    void wait_notice(int notice) {
        for (;;) {
            const auto now = Clock::now();
            if (stopped_ == Stopped::no && deadline_ && now >= *deadline_) stop(Stopped::timeout);
            pollfd polls[2] = {{notice, POLLIN, 0}, {wake_, POLLIN, 0}};
            const nfds_t count = stopped_ == Stopped::no ? 2 : 1;
            const int wait = stopped_ == Stopped::no && deadline_ ? millis_until(*deadline_, now) : -1;
            const int ready = ::poll(polls, count, wait);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (polls[0].revents != 0) return;
            if (count == 2 && polls[1].revents != 0) stop(Stopped::ended);
        }
    }

    // The poll timeout until the next thing to do; -1 without one, and -1
    // too once the second after the end is over.
    int wait_millis() {
        const auto now = Clock::now();
        if (stopped_ == Stopped::no && deadline_ && now >= *deadline_) stop(Stopped::timeout);
        if (stopped_ == Stopped::no) return deadline_ ? millis_until(*deadline_, now) : -1;
        if (now >= read_until_) return -1;
        if (now >= next_scan_) {
            // Something may have started a process that took the pipes along.
            // A keeper owns those already (and holds the pipes itself).
            if (running_.control < 0) kill_pipe_holders(running_.pipes, 2);
            next_scan_ = now + rescan_interval;
        }
        return std::max(1, millis_until(std::min(read_until_, next_scan_), now));
    }

    Running& running_;
    int wake_;
    std::optional<Clock::time_point> deadline_;
    std::size_t limit_ = SIZE_MAX;
    Stopped stopped_ = Stopped::no;
    OutputStream over_limit_ = OutputStream::out;
    Clock::time_point read_until_{};
    Clock::time_point next_scan_{};
};

ExitStatus exit_status(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.code = static_cast<std::int32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ExitStatus reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error::from_os(errno);
    }
    return exit_status(status);
}

std::atomic<bool> keepers_wanted{true};

#ifdef __linux__
// Whether the kernel lists a process's children, which the keeper needs to
// find what is left of its tree.
bool keeper_available() {
    static const bool available = [] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
        return ::access(path, R_OK) == 0;
    }();
    return available;
}

// Reads one record, or returns false at end of file.
bool read_record(int fd, KeeperRecord& record) {
    char* at = reinterpret_cast<char*>(&record);
    std::size_t got = 0;
    while (got < sizeof record) {
        const ssize_t n = ::read(fd, at + got, sizeof record - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}
#endif

ino_t inode_of(const Fd& fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return 0;
    return st.st_ino;
}

} // namespace

ProcessOutput run_process(const Command& command, const RunLimits& limits) {
    const Clock::time_point started = Clock::now();
    if (command.program.empty()) throw Error::from_os(ENOENT);
    const int wake = wake_fd();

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
    // A process group of its own: the child's whole tree can be ended at
    // once, and a terminal's Ctrl-C reaches the suite alone, which decides.
    check(::posix_spawnattr_setpgroup(setup.attr(), 0));
    check(::posix_spawnattr_setflags(setup.attr(),
                                     POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));

    pid_t pid = 0;
    Fd control, report;
#ifdef __linux__
    KeeperSetup keeper{};
#ifdef GOLDEN_SHARED_KEEPER
    KeeperLease lease;
#endif
    if (keepers_wanted.load(std::memory_order_relaxed) && keeper_available()) {
        Pipe control_pipe, report_pipe;
        open_control(control_pipe);
        open_pipe(report_pipe);
        keeper = KeeperSetup{program.c_str(), argv.data(), envp.data(), &setup,
                             control_pipe.read.get(), report_pipe.write.get(),
                             {in.read.get(), out.write.get(), err.write.get()},
                             {out.read.get(), err.read.get()}};
#ifdef GOLDEN_SHARED_KEEPER
        if ((lease.slot = acquire_keeper_slot()) != nullptr) {
            // It starts with every signal blocked: no handler of the suite's
            // may run in it, on memory it shares with the suite.
            sigset_t every, before;
            sigfillset(&every);
            ::pthread_sigmask(SIG_SETMASK, &every, &before);
            pid = ::clone(shared_keeper_entry, lease.slot->stack_top, CLONE_VM | CLONE_SETTLS | SIGCHLD, &keeper,
                          nullptr, lease.slot->tls, nullptr);
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            if (pid > 0) {
                lease.pid = pid;
                lease.control = control_pipe.write.get();
            } else {
                // Where such a clone is refused (a sandbox's filter, say),
                // the keeper is forked.
                release_keeper_slot(lease.slot);
                lease.slot = nullptr;
                pid = 0;
            }
        }
        if (pid == 0)
#endif
        {
            pid = ::fork();
            if (pid < 0) throw Error::from_os(errno);
            if (pid == 0) keeper_main(keeper);
        }
        control.reset(control_pipe.write.release());
        report.reset(report_pipe.read.release());
        control_pipe.read.reset();
        report_pipe.write.reset();
        // Whether the tool started is read at the end: a tool that did not
        // start closes its pipes at once, and the suite need not wait for
        // the keeper in between.
    } else
#endif
    {
        // glibc reports a failed exec (missing or non-executable program, bad
        // working directory) as the return value, not as exit status 127.
        check(::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()));
    }

    // Our copies of the child's ends must go, or the reads below never see
    // end of file; closing the input's write end gives the child end of input.
    in.read.reset();
    in.write.reset();
    out.write.reset();
    err.write.reset();

    Running running;
    running.pid = pid;
    running.control = control.get();
    running.pipes[0] = inode_of(out.read);
    running.pipes[1] = inode_of(err.read);
    Registration registration(running);
    Supervisor supervisor(running, limits, started, wake);

    ProcessOutput result;
    bool tool_started = false;
    try {
        supervisor.drain(out.read, err.read, result.out, result.err);
#ifdef __linux__
        if (report.get() >= 0) {
            // The keeper wrote whether the tool started before the pipes could
            // close; what it writes next is its last word.
            KeeperRecord started;
            if (read_record(report.get(), started) && started.kind == keeper_started) {
                // glibc reports a failed exec (missing or non-executable
                // program, bad working directory) as posix_spawn's value.
                if (started.value != 0) throw Error::from_os(started.value);
                tool_started = true;
            }
        }
#endif
        supervisor.wait_exited(report.get());
    } catch (...) {
        supervisor.stop(Stopped::ended);
        out.read.reset();
        err.read.reset();
        registration.release();
        try {
            reap(pid);
            #ifdef GOLDEN_SHARED_KEEPER
            lease.pid = 0;
#endif
        } catch (...) {
        }
        throw;
    }
    registration.release();
#ifdef __linux__
    KeeperRecord ended;
    if (tool_started && read_record(report.get(), ended) && ended.kind == keeper_ended) {
        result.status = exit_status(ended.value);
        result.leftovers = ended.count;
#ifdef GOLDEN_SHARED_KEEPER
        if (lease.slot != nullptr) lease.hand_back();
        else
#endif
            (void)reap(pid);
    } else
#endif
    {
        result.status = reap(pid);
#ifdef GOLDEN_SHARED_KEEPER
        lease.pid = 0;
#endif
    }
    result.stopped = supervisor.stopped();
    // A child killed by end_running_processes while we waited without a
    // limit (the wake pipe is only watched while reading).
    if (result.stopped == Stopped::no && result.status.signal == SIGKILL && ending())
        result.stopped = Stopped::ended;
    result.over_limit = supervisor.over_limit();
    return result;
}

void use_keepers(bool on) noexcept { keepers_wanted.store(on); }

void end_running_processes() noexcept {
    Registry& reg = registry();
    std::vector<ino_t> pipes;
    {
        std::lock_guard lock(reg.mutex);
        reg.ending = true;
        for (Running* running = reg.head; running != nullptr; running = running->next) {
            kill_tree(*running);
            // A keeper ends what escaped the group itself (and holds the pipes).
            if (running->control >= 0) continue;
            try {
                pipes.insert(pipes.end(), running->pipes, running->pipes + 2);
            } catch (...) {
                // Without memory the runs look for escaped descendants themselves.
            }
        }
        if (reg.wake_write >= 0) {
            const char byte = 1;
            (void)!::write(reg.wake_write, &byte, 1);
        }
    }
    // Descendants that escaped the groups, looked for once for all runs; the
    // runs keep looking while they read their last second.
    kill_pipe_holders(pipes.data(), pipes.size());
}

} // namespace platform
