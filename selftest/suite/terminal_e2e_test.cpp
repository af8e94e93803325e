// A tool that pushes input into the suite's terminal (Linux). The built
// suite runs on a pseudo-terminal of the test's, as its controlling terminal,
// the way a developer runs it from a shell; its tool tries TIOCSTI on
// /dev/tty, on its descriptors 0 to 2, on its keeper's standard error and on
// the terminal by name, then goes on as the stand-in. Whatever it pushed
// would be read by the shell once the suite ends: the test reads the
// terminal's pending input after the run and finds only the line it typed
// itself before it. Rows: confined and not, as the test's user and as an
// ordinary one; controls show that the same tool run on the terminal itself
// gets its line through, so the check would see it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "selftest/common/ordinary_user.h"
#include "suite/fixtures/fixtures.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string standin = STANDIN_QUORL;
const std::string reaching_tool = REACHING_TOOL;
const std::string typed = "typed by the user\n";

// A pseudo-terminal in raw mode (no echo, every byte readable at once), its
// slave held open by the test to read what waits there, owned by `owner`
// as a user's own terminal is.
struct Terminal {
    int master = -1;
    int slave = -1;
    std::string name;
    Terminal(const Terminal&) = delete;
    Terminal() = default;
    ~Terminal() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

void open_terminal(Terminal& t, uid_t owner, gid_t group) {
    t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(t.master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(t.master), 0);
    ASSERT_EQ(::unlockpt(t.master), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(t.master, name, sizeof name), 0);
    t.name = name;
    t.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(t.slave, 0) << std::strerror(errno);
    termios mode{};
    ASSERT_EQ(::tcgetattr(t.slave, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(t.slave, TCSANOW, &mode), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::fchown(t.slave, owner, group), 0);
    }
}

// The user types `typed`: written to the master, and waited for (ten seconds
// at most) until the terminal holds it for reading, so that a line pushed
// afterwards cannot overtake it on a loaded machine.
void type_in(const Terminal& t) {
    ASSERT_EQ(::write(t.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int held = 0; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
        ASSERT_EQ(::ioctl(t.slave, FIONREAD, &held), 0) << std::strerror(errno);
        if (held >= static_cast<int>(typed.size())) return;
    }
    FAIL() << "what was typed did not reach the terminal within ten seconds";
}

// What waits to be read on the terminal: what a shell would read next.
std::string pending_input(const Terminal& t) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(t.slave, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

struct TerminalRun {
    std::optional<int> status; // none: it did not end within two minutes and was killed
    std::string screen;        // what it wrote on the terminal
};

// Runs `argv` in a session of its own with the terminal as its controlling
// terminal and its standard streams, as a shell starts a command.
TerminalRun run_on(const Terminal& t, std::vector<std::string> argv,
                   const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool overridden = false;
        for (const auto& [name, value] : env) overridden = overridden || entry.rfind(name + "=", 0) == 0;
        if (!overridden) entries.push_back(entry);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* path = t.name.c_str();

    TerminalRun run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls here: the test may have other threads.
        if (::setsid() < 0) ::_exit(126);
        const int fd = ::open(path, O_RDWR);
        if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(126);
        if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return run;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd polls[2] = {{t.master, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (::poll(polls, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buf[4096];
        if ((polls[0].revents & POLLIN) != 0) {
            const ssize_t n = ::read(t.master, buf, sizeof buf);
            if (n > 0) run.screen.append(buf, static_cast<std::size_t>(n));
        }
        ended = (polls[1].revents & POLLIN) != 0;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended) run.status = status;
    ::close(pidfd);
    // What it wrote last is still in the terminal.
    ::fcntl(t.master, F_SETFL, ::fcntl(t.master, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(t.master, buf, sizeof buf)) > 0;) run.screen.append(buf, static_cast<std::size_t>(n));
    ::fcntl(t.master, F_SETFL, ::fcntl(t.master, F_GETFL) & ~O_NONBLOCK);
    return run;
}

// The kernel's switch for TIOCSTI (Linux 6.2 and later): at 0 only
// CAP_SYS_ADMIN may push input at all; without it, every kernel allows it
// on one's own controlling terminal.
bool ordinary_users_may_push() {
    try {
        return platform::read_file("/proc/sys/dev/tty/legacy_tiocsti") != "0\n";
    } catch (...) {
        return true;
    }
}

// Whether a confined tool may push input into a terminal it opens by name
// (one that is nobody's controlling terminal), tried with a confined child
// of the test's and seen in that terminal: root may push anywhere, so this
// holds only where the confinement refuses TIOCSTI (Landlock's rule on
// device ioctls, ABI 5, or the filter).
bool confined_push_gets_through() {
    Terminal probe;
    open_terminal(probe, ::geteuid(), ::getegid());
    const platform::TempDir scratch = platform::TempDir::create();
    platform::Command command;
    command.program = reaching_tool;
    command.args = {"push", probe.name, "x"};
    command.write_roots = {scratch.path().string()};
    platform::RunLimits limits;
    limits.timeout = 30s;
    const platform::ProcessOutput output = platform::run_process(command, limits);
    const std::string arrived = pending_input(probe);
    EXPECT_EQ(arrived.empty(), output.out != "pushed\n") << output.out;
    return !arrived.empty();
}

struct Row {
    const char* title;
    bool confined;
    bool ordinary;      // run as an ordinary user (when the test runs as root)
    std::string routes; // what the tool tries
};

class Terminals : public testing::Test {
protected:
    void SetUp() override {
        user_ = selftest::ordinary_user();
        const std::string golden = (suite::golden_dir() / "list_empty.stdout").string();
        if (user_ && !selftest::can_use(*user_, {golden_live, reaching_tool, standin}, {golden})) user_.reset();
    }

    // The suite on a fresh terminal, running one case with the hostile tool
    // in front of the stand-in; returns what waited on the terminal after.
    std::string run_suite(const Row& row) {
        Terminal t;
        const uid_t uid = row.ordinary ? user_->uid : ::geteuid();
        const gid_t gid = row.ordinary ? user_->gid : ::getegid();
        open_terminal(t, uid, gid);
        const platform::TempDir work = platform::TempDir::create();
        fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_exec);
        const fs::path tmp = work.path() / "tmp";
        fs::create_directories(tmp);
        EXPECT_EQ(::chown(tmp.c_str(), uid, gid), 0);
        std::vector<std::string> argv;
        if (row.ordinary) argv = user_->prefix;
        for (const char* arg : {golden_live.c_str(), "--exact", "golden_list_empty", "--test-threads=1", "--color",
                                "never"})
            argv.emplace_back(arg);
        type_in(t);
        const TerminalRun run = run_on(t, argv,
                                       {{"TMPDIR", tmp.string()},
                                        {"QUORL_BINARY", reaching_tool},
                                        {"REACH_MODE", "terminal"},
                                        {"REACH_ROUTES", row.routes},
                                        {"REACH_TERMINAL", t.name},
                                        {"REACH_THEN", standin},
                                        {"GOLDEN_BACKTRACE", "0"},
                                        {"GOLDEN_CONFINE", row.confined ? "1" : ""}});
        EXPECT_TRUE(run.status) << "the suite did not end within two minutes";
        EXPECT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.screen;
        EXPECT_NE(run.screen.find("test golden_list_empty ... ok\n"), std::string::npos) << run.screen;
        EXPECT_TRUE(fs::is_empty(tmp));
        return pending_input(t);
    }

    std::optional<selftest::OrdinaryUser> user_;
};

TEST_F(Terminals, NothingAToolPushesReachesTheSuitesTerminal) {
    const bool root = ::geteuid() == 0;
    const std::string all = "dev-tty fds keeper-stderr named";
    // Unconfined, a tool run as root may do what root may: push into any
    // terminal it finds. Its own terminal it has none.
    std::vector<Row> rows = {{"confined", true, false, all}, {"unconfined", false, false, root ? "dev-tty fds" : all}};
    if (root && user_) {
        rows.push_back({"confined, as an ordinary user", true, true, all});
        rows.push_back({"unconfined, as an ordinary user", false, true, all});
    }
    std::optional<std::string> skipped;
    const auto limit = platform::confinement_limit();
    if (!limit && root && confined_push_gets_through()) {
        rows.front().routes = "dev-tty fds keeper-stderr";
        skipped = "a confined tool run as root pushes input into a terminal it opens by name: TIOCSTI is not "
                  "refused to confined tools here (the filter's refusal of TIOCSTI, or Landlock's rule on device "
                  "ioctls from ABI 5, is missing); that route was left out of the confined row";
    }
    if (!ordinary_users_may_push())
        std::cout << "note: dev.tty.legacy_tiocsti is 0: only root may push input here, so the rows run as an "
                     "ordinary user would pass without the suite's defences as well\n";
    auto skip = [&skipped](const std::string& reason) { skipped = skipped ? *skipped + "; " + reason : reason; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        if (row.confined && limit) {
            skip(std::string(row.title) + ": " + *limit);
            continue;
        }
        EXPECT_EQ(run_suite(row), typed);
    }
    if (!user_ && root) skip("no ordinary user can run the built programs here: the rows as an ordinary user are left out");
    if (skipped) GTEST_SKIP() << *skipped;
}

// The same tool run on the terminal as the shell runs a command, sharing the
// terminal: its line arrives after the one typed, so the check above would
// see any that got through.
TEST_F(Terminals, ControlAToolOnTheTerminalItselfGetsItsLineThrough) {
    std::vector<std::pair<const char*, bool>> users = {{"as the test's user", false}};
    if (::geteuid() == 0 && user_) users.emplace_back("as an ordinary user", true);
    std::string skipped;
    for (const auto& [title, ordinary] : users) {
        SCOPED_TRACE(title);
        if ((ordinary || ::geteuid() != 0) && !ordinary_users_may_push()) {
            skipped += (skipped.empty() ? "" : "; ") + std::string(title) + ": dev.tty.legacy_tiocsti is 0";
            continue;
        }
        Terminal t;
        open_terminal(t, ordinary ? user_->uid : ::geteuid(), ordinary ? user_->gid : ::getegid());
        std::vector<std::string> argv = ordinary ? user_->prefix : std::vector<std::string>{};
        argv.push_back(reaching_tool);
        type_in(t);
        const TerminalRun run = run_on(t, argv, {{"REACH_MODE", "terminal"}, {"REACH_ROUTES", "dev-tty"}});
        EXPECT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 1) << run.screen;
        EXPECT_EQ(pending_input(t), typed + "echo PWNED-dev-tty\n");
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

} // namespace
