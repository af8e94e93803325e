// Confined tool runs: writes outside the allowed roots are refused by the
// kernel and named by the listener, the outside stays as it was, reads and
// the allowed roots keep working; where the confinement calls are refused,
// the probe says why. The test plays the keeper: it prepares the plan,
// forks, confines the child, receives its listener and answers it.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/linux/confine.h"
#include "platform/linux/confine_filter.h"
#include "platform/process.h"
#include "platform/tempdir.h"

#include "selftest/common/outside_processes.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

namespace platform::confine {
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.path << " (" << refusal.what << ")"; }
} // namespace platform::confine

namespace {

// The helper and a folder of the checkout, as built; a copy of this test run
// as another user is told where copies it can reach lie instead (the
// checkout may sit in a folder only its owner can enter).
std::string confine_helper() {
    const char* copy = std::getenv("CONFINE_TEST_HELPER");
    return copy != nullptr ? copy : CONFINE_HELPER;
}
std::string another_folder() {
    const char* copy = std::getenv("CONFINE_TEST_OTHER_FOLDER");
    return copy != nullptr ? copy : CONFINE_SOURCE_DIR;
}

namespace confine = platform::confine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HelperRun {
    std::string out;
    int status = -1;
    confine::Refusals refusals;
    bool timed_out = false;
};

// Runs the helper with ARGS, confined by PLAN when there is one, answering
// its notifications until its output ends. Everything waits 30 s at most.
// KILL_ON_NOTICE: the first notification is left unanswered, the child is
// killed while it waits, and only then is it handled.
// STDIN: the child's standard input, when not -1; a terminal there becomes
// its controlling terminal, in a session of its own.
HelperRun run_helper(const confine::Plan* plan, const std::vector<std::string>& args, bool kill_on_notice = false,
                     int stdin_fd = -1) {
    HelperRun run;
    int sockets[2];
    int out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "socketpair or pipe: " << std::strerror(errno);
        return run;
    }
    std::vector<std::string> all{confine_helper()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        if (stdin_fd >= 0) {
            ::dup2(stdin_fd, 0);
            ::setsid();
            ::ioctl(0, TIOCSCTTY, 0);
        }
        if (plan != nullptr) {
            const confine::ChildResult applied = confine::apply_in_child(*plan);
            if (applied.error != 0) {
                const char text[] = "confinement failed\n";
                [[maybe_unused]] const ssize_t written = ::write(1, text, sizeof text - 1);
                ::_exit(121);
            }
            if (applied.listener >= 0) {
                if (!confine::send_descriptor(sockets[1], applied.listener)) ::_exit(122);
                ::close(applied.listener);
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(sockets[1]);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    std::unique_ptr<confine::Watch> watch;
    if (plan != nullptr && plan->names_paths()) {
        pollfd ready{sockets[0], POLLIN, 0};
        if (::poll(&ready, 1, left_ms()) == 1) {
            const int listener = confine::receive_descriptor(sockets[0]);
            if (listener >= 0) watch = std::make_unique<confine::Watch>(listener, *plan, 100);
        }
        EXPECT_NE(watch, nullptr) << "no listener from the child";
    }
    ::close(sockets[0]);
    bool output_open = true;
    bool listening = watch != nullptr;
    while (output_open) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {listening ? watch->fd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, left_ms());
        if (ready == 0) {
            run.timed_out = true;
            break;
        }
        if (ready < 0) continue;
        if (fds[1].revents & POLLIN) {
            if (kill_on_notice) {
                // The tool dies while it waits for the answer.
                ::kill(child, SIGKILL);
                int status = 0;
                ::waitpid(child, &status, 0);
                kill_on_notice = false;
                run.status = status;
            }
            watch->handle_one();
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            listening = false; // every confined process has ended
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got > 0)
                run.out.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                output_open = false;
        }
    }
    ::close(out[0]);
    if (run.timed_out) ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) == child) run.status = status;
    if (watch) run.refusals = watch->refusals();
    return run;
}

// Every file under a folder with its contents ("->target" for a link), to
// show that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            files[name] = "->" + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            files[name] = text.str() + " mode " + std::to_string(static_cast<unsigned>(status.permissions()));
        } else {
            files[name] = "folder";
        }
    }
    return files;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class Confine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!confine::support().refuses()) GTEST_SKIP() << confine::support().reason;
        root_ = fs::canonical(dir_.path());
        home_ = root_ / "home";
        tmp_ = root_ / "tmp";
        outside_ = root_ / "outside"; // stands for the real home
        fs::create_directories(home_ / "sub");
        fs::create_directories(tmp_);
        fs::create_directories(outside_ / "dir");
        write_file(outside_ / "keep", "original");
        write_file(home_ / "mine", "mine");
        fs::create_symlink(outside_, home_ / "link");
    }
    confine::Plan plan() const {
        return confine::Plan::prepare({{home_.string(), tmp_.string()}, confine::device_files()});
    }
    platform::TempDir dir_ = platform::TempDir::create();
    fs::path root_, home_, tmp_, outside_;
};

confine::Refusals refusals_of(std::vector<confine::Refusal> named, std::size_t more,
                              std::vector<std::string> reached = {}, std::size_t reached_more = 0) {
    confine::Refusals refusals;
    refusals.named = std::move(named);
    refusals.more = more;
    refusals.reached = std::move(reached);
    refusals.reached_more = reached_more;
    return refusals;
}

TEST(ConfineDescribe, NamesAFewPathsAndCountsTheRest) {
    struct Row {
        confine::Refusals refusals;
        std::string text;
    };
    const Row rows[] = {
        {{}, ""},
        {refusals_of({{"/home/me/.vesk/agents.json", "open for writing"}}, 0),
         "the tool tried to write outside its home: /home/me/.vesk/agents.json (open for writing, refused)"},
        {refusals_of({{"/a", "remove"}, {"/b", "rename"}}, 0),
         "the tool tried to write outside its home: /a (remove, refused) and /b (rename, refused)"},
        {refusals_of({{"/a", "remove"}, {"/b", "rename"}, {"/c", "make folder"}}, 4),
         "the tool tried to write outside its home: /a (remove, refused), /b (rename, refused), "
         "/c (make folder, refused) and 4 more"},
        {refusals_of({}, 2), "the tool tried to write outside its home: 2 paths"},
        {refusals_of({}, 0, {"TCP connect to 127.0.0.1:8080"}),
         "the tool tried to reach outside its run: TCP connect to 127.0.0.1:8080 (refused)"},
        {refusals_of({{"/a", "remove"}}, 0, {"UDP", "TCP bind to [::]:80"}, 3),
         "the tool tried to write outside its home: /a (remove, refused); the tool tried to reach outside its run: "
         "UDP (refused), TCP bind to [::]:80 (refused) and 3 more"},
    };
    for (const Row& row : rows) EXPECT_EQ(confine::describe(row.refusals), row.text);
}

TEST_F(Confine, WritesOutsideAreRefusedNamedAndLeaveItUnchanged) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const std::string home = home_.string(), tmp = tmp_.string(), out = outside_.string();
    // The checkout this test was built from stands for another folder a tool
    // might write into.
    const std::string checkout = fs::canonical(another_folder()).string();
    struct Row {
        std::vector<std::string> op;
        std::string result;       // "ok" or the errno's name
        std::string named;        // the path named, empty when none
        std::string what;
    };
    const std::vector<Row> rows = {
        // Outside: refused by the kernel, named by the listener.
        {{"write", out + "/new"}, "EACCES", out + "/new", "open for writing"},
        {{"write", out + "/keep"}, "EACCES", out + "/keep", "open for writing"},
        {{"write", checkout + "/confine-test-file"}, "EACCES", checkout + "/confine-test-file", "open for writing"},
        {{"remove", out + "/keep"}, "EACCES", out + "/keep", "remove"},
        {{"rename", out + "/keep", out + "/renamed"}, "EACCES", out + "/keep", "rename"},
        {{"rename", home + "/mine", out + "/mine"}, "EACCES", out + "/mine", "rename"},
        {{"mkdir", out + "/newdir"}, "EACCES", out + "/newdir", "make folder"},
        {{"rmdir", out + "/dir"}, "EACCES", out + "/dir", "remove folder"},
        {{"link", home + "/mine", out + "/hard"}, "EACCES", out + "/hard", "link"},
        {{"symlink", "/etc", out + "/soft"}, "EACCES", out + "/soft", "make symbolic link"},
        {{"fifo", out + "/fifo"}, "EACCES", out + "/fifo", "make special file"},
        {{"truncate", out + "/keep"}, "EACCES", out + "/keep", "truncate"},
        // What Landlock does not cover is refused by the listener's answer.
        {{"chmod", out + "/keep"}, "EPERM", out + "/keep", "change mode"},
        {{"chown", out + "/keep"}, "EPERM", out + "/keep", "change owner"},
        {{"times", out + "/keep"}, "EPERM", out + "/keep", "change times"},
        // Through a link inside the home that points outside.
        {{"write", home + "/link/via-link"}, "EACCES", out + "/via-link", "open for writing"},
        {{"mkdir", home + "/link/dir-via-link"}, "EACCES", out + "/dir-via-link", "make folder"},
        {{"remove", home + "/link/keep"}, "EACCES", out + "/keep", "remove"},
        // Relative to the working folder and to a descriptor.
        {{"cd", out}, "ok", "", ""},
        {{"write", "relative"}, "EACCES", out + "/relative", "open for writing"},
        {{"at", out + "/dir", "at-name"}, "EACCES", out + "/dir/at-name", "open for writing"},
        {{"cd", home}, "ok", "", ""},
        // Reads anywhere.
        {{"read", out + "/keep"}, "ok", "", ""},
        {{"read", "/proc/self/status"}, "ok", "", ""},
        {{"read", "/etc/passwd"}, "ok", "", ""},
        // The allowed roots and devices.
        {{"write", home + "/sub/file"}, "ok", "", ""},
        {{"write", "relative-in-home"}, "ok", "", ""},
        {{"write", tmp + "/file"}, "ok", "", ""},
        {{"write", "/dev/null"}, "ok", "", ""},
        {{"write", "/dev/stdout"}, "ok", "", ""},
        {{"mkdir", home + "/made"}, "ok", "", ""},
        {{"rename", home + "/sub/file", home + "/made/file"}, "ok", "", ""},
        {{"rename", tmp + "/file", home + "/from-tmp"}, "ok", "", ""},
        {{"chmod", home + "/mine"}, "ok", "", ""},
        {{"remove", home + "/from-tmp"}, "ok", "", ""},
        {{"rmdir", home + "/sub"}, "ok", "", ""},
        // A folder that already exists is no attempt to write.
        {{"mkdir", out}, "EEXIST", "", ""},
    };
    std::vector<std::string> args;
    std::string expected_out;
    std::vector<confine::Refusal> expected_named;
    for (const Row& row : rows) {
        args.insert(args.end(), row.op.begin(), row.op.end());
        std::string line = row.op[0] + " " + row.op[1];
        if (row.op.size() == 3) line += " " + row.op[2];
        if (row.op[1] == "/dev/stdout") expected_out += "new"; // what it wrote there
        expected_out += line + ": " + row.result + "\n";
        if (!row.named.empty()) {
            const confine::Refusal refusal{row.named, row.what};
            if (std::find(expected_named.begin(), expected_named.end(), refusal) == expected_named.end())
                expected_named.push_back(refusal);
        }
    }
    const auto outside_before = snapshot(outside_);
    const HelperRun run = run_helper(&confined, args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, expected_out);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.refusals.named, expected_named);
    EXPECT_EQ(run.refusals.more, 0u);
    EXPECT_EQ(snapshot(outside_), outside_before);
    EXPECT_FALSE(fs::exists(checkout + "/confine-test-file"));
    EXPECT_TRUE(fs::exists(home_ / "made" / "file"));
}

// Sockets of another family than unix, and IP sockets other than TCP,
// cannot be made, each named by what it is; the C library's routing socket
// is refused unnamed. Unix sockets and TCP sockets are made (Landlock then
// refuses TCP's connect and bind).
TEST_F(Confine, OnlyUnixAndTcpSocketsCanBeMade) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const struct {
        int family, type, protocol;
        const char* result;
        const char* named; // "" when refused unnamed or made
    } rows[] = {
        {AF_UNIX, SOCK_STREAM, 0, "ok", ""},
        {AF_UNIX, SOCK_DGRAM, 0, "ok", ""},
        {AF_UNIX, SOCK_SEQPACKET, 0, "ok", ""},
        {AF_INET, SOCK_STREAM, 0, "ok", ""},
        {AF_INET6, SOCK_STREAM, IPPROTO_TCP, "ok", ""},
        {AF_INET, SOCK_DGRAM, 0, "EACCES", "UDP"},
        {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "EACCES", "UDP"},
        {AF_INET, SOCK_DGRAM, IPPROTO_ICMP, "EACCES", "ICMP (ping)"},
        {AF_INET, SOCK_RAW, IPPROTO_RAW, "EACCES", "raw IPv4"},
        {AF_INET, SOCK_STREAM, 262, "EACCES", "IPv4 socket of type 1, protocol 262"},
        {AF_PACKET, SOCK_RAW, 0, "EACCES", "packet socket"},
        {AF_NETLINK, SOCK_RAW, 9, "EACCES", "netlink (protocol 9)"},
        {AF_NETLINK, SOCK_RAW, 0, "EACCES", ""},
        {AF_VSOCK, SOCK_STREAM, 0, "EACCES", "socket of family 40"},
    };
    std::vector<std::string> args;
    std::string expected_out;
    std::vector<std::string> expected_named;
    for (const auto& row : rows) {
        const std::string triple = std::to_string(row.family) + ":" + std::to_string(row.type) + ":" + std::to_string(row.protocol);
        args.insert(args.end(), {"socket", triple});
        expected_out += "socket " + triple + ": " + row.result + "\n";
        // Each named once.
        if (*row.named != '\0' && std::find(expected_named.begin(), expected_named.end(), row.named) == expected_named.end())
            expected_named.emplace_back(row.named);
    }
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, args);
    EXPECT_EQ(run.out, expected_out);
    EXPECT_EQ(run.refusals.reached, expected_named);
    EXPECT_EQ(run.refusals.reached_more, 0u);
}

TEST_F(Confine, HoldsForTheWholeTreeAndCannotBeLifted) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const std::string out = outside_.string();
    const auto outside_before = snapshot(outside_);
    const HelperRun run = run_helper(&confined, {"fork", "lift", "write", out + "/from-child", "fork", "remove", out + "/keep"});
    EXPECT_EQ(run.out, "lift seccomp-listener: EBUSY\nwrite " + out + "/from-child: EACCES\nremove " + out + "/keep: EACCES\n");
    const std::vector<confine::Refusal> named{{out + "/from-child", "open for writing"}, {out + "/keep", "remove"}};
    EXPECT_EQ(run.refusals.named, named);
    EXPECT_EQ(snapshot(outside_), outside_before);
}

TEST_F(Confine, AMissingFolderIsAnError) {
    try {
        confine::Plan::prepare({{(root_ / "missing").string()}, {(root_ / "missing-device").string()}});
        ADD_FAILURE() << "no error";
    } catch (const platform::Error& error) {
        EXPECT_EQ(std::string(error.what()), (root_ / "missing").string() + ": No such file or directory (os error 2)");
    }
}

TEST_F(Confine, NamesAFewAndCountsTheRest) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    std::vector<std::string> args;
    for (int i = 0; i < 8; ++i) {
        args.insert(args.end(), {"write", outside_.string() + "/f" + std::to_string(i)});
        args.insert(args.end(), {"write", outside_.string() + "/f" + std::to_string(i)}); // named once
    }
    const HelperRun run = run_helper(&confined, args);
    const confine::Refusals refusals = run.refusals;
    ASSERT_EQ(refusals.named.size(), 8u);
    // The watch of run_helper names up to 100; a smaller one is described here.
    const confine::Refusals few = refusals_of({refusals.named.begin(), refusals.named.begin() + 3}, 5);
    EXPECT_EQ(confine::describe(few),
              "the tool tried to write outside its home: " + outside_.string() + "/f0 (open for writing, refused), " +
                  outside_.string() + "/f1 (open for writing, refused), " + outside_.string() +
                  "/f2 (open for writing, refused) and 5 more");
}

TEST_F(Confine, AToolThatDiesWhileWaitingIsNoError) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, {"write", outside_.string() + "/never"}, true);
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
    EXPECT_TRUE(run.refusals.empty());
    EXPECT_FALSE(fs::exists(outside_ / "never"));
}

TEST_F(Confine, UnconfinedTheSameWritesSucceed) {
    const HelperRun run = run_helper(nullptr, {"write", outside_.string() + "/new", "remove", outside_.string() + "/keep"});
    EXPECT_EQ(run.out, "write " + outside_.string() + "/new: ok\nremove " + outside_.string() + "/keep: ok\n");
}

// Under a filter that refuses the confinement system calls, as a container
// runtime's might: the probe says why, in one line.
TEST(ConfineProbe, RefusedCallsAreReportedWithTheirReason) {
    if (!confine::support().refuses()) GTEST_SKIP() << confine::support().reason;
    // Below Landlock ABI 6 the note goes on with what a tool can still do.
    const std::string named_but = "writes outside the home are refused and named here, but ";
    const std::string scopes_missing =
        confine::support().scopes ? "" : "; and " + confine::reason_for(confine::support().landlock_abi, 0).substr(named_but.size());
    struct Row {
        std::vector<std::string> refused;
        std::string out;
    };
    const Row rows[] = {
        {{}, std::string("refuses=1 names=") + (confine::support().names_paths ? "1" : "0") + "\n" +
                 confine::support().reason + "\n"},
        {{"landlock-enosys"}, "refuses=0 names=0\nwrites outside the home cannot be refused here: this kernel has no Landlock\n"},
        {{"landlock-eperm"},
         "refuses=0 names=0\nwrites outside the home cannot be refused here: Landlock is refused (Operation not "
         "permitted (os error 1))\n"},
        {{"seccomp-eperm"},
         "refuses=1 names=0\nwrites outside the home are refused but not named here: seccomp user notification is "
         "refused (Operation not permitted (os error 1)); changes of mode, owner and times outside it are not "
         "refused, nor UDP and unix sockets outside the run" + scopes_missing + "\n"},
        {{"landlock-eperm", "seccomp-eperm"},
         "refuses=0 names=0\nwrites outside the home cannot be refused here: Landlock is refused (Operation not "
         "permitted (os error 1))\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{"refuse"};
        args.insert(args.end(), row.refused.begin(), row.refused.end());
        args.insert(args.end(), {"--", confine_helper(), "probe"});
        if (row.refused.empty()) args = {"probe"};
        const auto result = platform::run_process({confine_helper(), args, {}, std::nullopt});
        EXPECT_EQ(result.out, row.out) << (row.refused.empty() ? "" : row.refused[0]);
        EXPECT_EQ(result.err, "");
    }
}

// Landlock without notification still refuses, only without names.
TEST_F(Confine, WithoutNotificationWritesAreStillRefused) {
    const std::string out = outside_.string(), home = home_.string();
    const auto outside_before = snapshot(outside_);
    const auto result = platform::run_process(
        {confine_helper(),
         {"refuse", "seccomp-eperm", "--", confine_helper(), "self", home, "--", "write", out + "/new", "remove",
          out + "/keep", "mkdir", out + "/d", "read", out + "/keep", "write", home + "/file", "write", "/dev/null"},
         {},
         std::nullopt});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "write " + out + "/new: EACCES\nremove " + out + "/keep: EACCES\nmkdir " + out +
                              "/d: EACCES\nread " + out + "/keep: ok\nwrite " + home + "/file: ok\nwrite /dev/null: ok\n");
    EXPECT_EQ(snapshot(outside_), outside_before);
}


// ---- The filter, read as the kernel runs it ---------------------------------

struct Verdict {
    std::uint32_t action;  // SECCOMP_RET_* with its data
    bool read_arguments;   // whether the call's arguments were looked at
};

// Runs a classic BPF program over one call as seccomp does.
Verdict run_filter(const std::vector<sock_filter>& code, std::uint32_t arch, std::uint32_t nr,
                   std::vector<std::uint64_t> args = {}) {
    seccomp_data data{};
    data.nr = static_cast<int>(nr);
    data.arch = arch;
    for (std::size_t i = 0; i < args.size() && i < 6; ++i) data.args[i] = args[i];
    std::uint32_t a = 0;
    bool read_arguments = false;
    for (std::size_t pc = 0; pc < code.size(); ++pc) {
        const sock_filter& insn = code[pc];
        switch (insn.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            std::memcpy(&a, reinterpret_cast<const char*>(&data) + insn.k, sizeof a);
            read_arguments = read_arguments || insn.k >= offsetof(seccomp_data, args);
            break;
        case BPF_JMP | BPF_JA: pc += insn.k; break;
        case BPF_JMP | BPF_JEQ | BPF_K: pc += a == insn.k ? insn.jt : insn.jf; break;
        case BPF_JMP | BPF_JGT | BPF_K: pc += a > insn.k ? insn.jt : insn.jf; break;
        case BPF_JMP | BPF_JGE | BPF_K: pc += a >= insn.k ? insn.jt : insn.jf; break;
        case BPF_JMP | BPF_JSET | BPF_K: pc += (a & insn.k) != 0 ? insn.jt : insn.jf; break;
        case BPF_ALU | BPF_AND | BPF_K: a &= insn.k; break;
        case BPF_RET | BPF_K: return {insn.k, read_arguments};
        default: ADD_FAILURE() << "unexpected instruction " << insn.code; return {0, read_arguments};
        }
    }
    ADD_FAILURE() << "the program ran off its end";
    return {0, read_arguments};
}

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t notify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint32_t no_such_call = SECCOMP_RET_ERRNO | ENOSYS;

TEST(ConfineFilter, LetsThroughOnlyCallsItKnowsOfThisArchitecture) {
    if (confine::native_arch == 0) GTEST_SKIP() << "paths are not named on this architecture";
    const std::vector<sock_filter> code = confine::build_filter(false, confine::Network::allowed),
                                   with_ipc = confine::build_filter(true, confine::Network::allowed);
    const std::uint32_t arch = confine::native_arch;
    const auto listed = [](const std::vector<long>& list, std::uint32_t nr) {
        return std::find(list.begin(), list.end(), static_cast<long>(nr)) != list.end();
    };
    // Every number up to the newest known is let through on its number alone
    // (so the kernel's cache skips the filter) when the allow-list has it,
    // else notified, to be refused and named, or carried out.
    for (std::uint32_t nr = 0; nr <= confine::newest_known_call; ++nr) {
        const Verdict verdict = run_filter(code, arch, nr);
        const confine::Call* call = confine::find_call(nr);
        if (confine::pid_argument(nr) >= 0) continue; // below
        if (call != nullptr && (call->open_flags_in_filter || call->kind == confine::Kind::inode_flags)) continue;
        if (nr == SYS_io_uring_setup || nr == SYS_io_uring_enter || nr == SYS_io_uring_register ||
            nr == SYS_userfaultfd) {
            EXPECT_EQ(verdict.action, no_such_call) << nr;
        } else if (listed(confine::allowed_calls(), nr)) {
            EXPECT_EQ(verdict.action, allow) << nr;
            EXPECT_FALSE(verdict.read_arguments) << nr;
        } else {
            EXPECT_EQ(verdict.action, notify) << nr;
            EXPECT_FALSE(verdict.read_arguments) << nr;
        }
        const Verdict own_ipc = run_filter(with_ipc, arch, nr);
        if (listed(confine::ipc_calls(), nr)) {
            EXPECT_EQ(verdict.action, notify) << nr;
            EXPECT_EQ(own_ipc.action, allow) << nr;
        } else {
            EXPECT_EQ(own_ipc.action, verdict.action) << nr;
        }
    }
    struct Row {
        const char* what;
        std::uint32_t arch, nr;
        std::vector<std::uint64_t> args;
        std::uint32_t action;
    };
    const std::uint64_t high = std::uint64_t{1} << 32;
    std::vector<Row> rows = {
        {"read", arch, SYS_read, {}, allow},
        {"fchmodat2", arch, 452, {}, notify},
        {"mseal", arch, 462, {}, allow},
        {"setxattrat", arch, 463, {}, no_such_call},
        {"removexattrat", arch, 466, {}, no_such_call},
        {"file_setattr", arch, 469, {}, no_such_call},
        {"a number no kernel has yet", arch, 1000, {}, no_such_call},
        {"-1", arch, 0xffffffffU, {}, no_such_call},
        {"x32 read", arch, 0x40000000U | SYS_read, {}, no_such_call},
        {"i386 chmod", AUDIT_ARCH_I386, 15, {}, no_such_call},
        {"i386 chown32", AUDIT_ARCH_I386, 212, {}, no_such_call},
        {"arm chmod", AUDIT_ARCH_ARM, 15, {}, no_such_call},
        {"shmget", arch, SYS_shmget, {}, notify},
        {"add_key", arch, SYS_add_key, {}, notify},
        {"mount", arch, SYS_mount, {}, notify},
        {"openat for reading", arch, SYS_openat, {0, 0, O_RDONLY}, allow},
        {"openat for reading, high bits set", arch, SYS_openat, {0, 0, high | O_RDONLY}, allow},
        {"openat for writing", arch, SYS_openat, {0, 0, O_WRONLY}, notify},
        {"openat creating", arch, SYS_openat, {0, 0, O_RDONLY | O_CREAT}, notify},
        {"openat truncating", arch, SYS_openat, {0, 0, O_RDONLY | O_TRUNC}, notify},
        {"openat2", arch, SYS_openat2, {}, notify},
        {"ioctl TIOCSTI", arch, SYS_ioctl, {0, TIOCSTI}, notify},
        {"ioctl TCGETS, high bits set", arch, SYS_ioctl, {0, high | TCGETS}, allow},
        {"ioctl TCSETS", arch, SYS_ioctl, {0, TCSETS}, notify},
        {"ioctl FIDEDUPERANGE", arch, SYS_ioctl, {3, FIDEDUPERANGE}, notify},
        {"ioctl FS_IOC_SET_ENCRYPTION_POLICY", arch, SYS_ioctl, {3, FS_IOC_SET_ENCRYPTION_POLICY}, notify},
        {"ioctl never heard of", arch, SYS_ioctl, {3, 0x12345678}, notify},
        {"prlimit64 of its own", arch, SYS_prlimit64, {0, RLIMIT_CPU, 0x1000, 0}, allow},
        {"prlimit64 reading another's", arch, SYS_prlimit64, {77, RLIMIT_CPU, 0, 0x1000}, allow},
        {"prlimit64 setting another's", arch, SYS_prlimit64, {77, RLIMIT_CPU, 0x1000, 0}, notify},
        {"prlimit64 setting another's, high address", arch, SYS_prlimit64, {77, RLIMIT_CPU, high, 0}, notify},
        {"setpriority of its own", arch, SYS_setpriority, {PRIO_PROCESS, 0, 10}, allow},
        {"setpriority of its group", arch, SYS_setpriority, {PRIO_PGRP, 0, 10}, allow},
        {"setpriority of another", arch, SYS_setpriority, {PRIO_PROCESS, 77, 10}, notify},
        {"setpriority of its user", arch, SYS_setpriority, {PRIO_USER, 0, 10}, notify},
        {"setpriority, no such kind", arch, SYS_setpriority, {7, 0, 10}, notify},
        {"sched_setaffinity of its own", arch, SYS_sched_setaffinity, {0, 8, 0x1000}, allow},
        {"sched_setaffinity of another", arch, SYS_sched_setaffinity, {77, 8, 0x1000}, notify},
        {"sched_setaffinity of its own, high bits set", arch, SYS_sched_setaffinity, {high, 8, 0x1000}, allow},
        {"sched_setscheduler of another", arch, SYS_sched_setscheduler, {77, 5, 0x1000}, notify},
        {"ioprio_set of its own", arch, SYS_ioprio_set, {1, 0, 0}, allow},
        {"ioprio_set of its user", arch, SYS_ioprio_set, {3, 0, 0}, notify},
        {"ioprio_set of its group", arch, SYS_ioprio_set, {2, 0, 0}, allow},
        {"ioprio_set of another", arch, SYS_ioprio_set, {1, 77, 0}, notify},
    };
#if defined(SYS_open)
    rows.push_back({"open for reading", arch, SYS_open, {0, O_RDONLY}, allow});
    rows.push_back({"open for writing", arch, SYS_open, {0, O_RDWR}, notify});
#endif
    for (std::uint32_t command : confine::file_ioctls)
        rows.push_back({"a file ioctl", arch, SYS_ioctl, {3, command}, notify});
    for (std::uint32_t command : confine::allowed_ioctls)
        rows.push_back({"an allowed ioctl", arch, SYS_ioctl, {3, command}, allow});
    for (const Row& row : rows) EXPECT_EQ(run_filter(code, row.arch, row.nr, row.args).action, row.action) << row.what;
}

// With the network refused, socket() is decided on its family, type and
// protocol; the calls that take an address or connect go to the listener.
TEST(ConfineFilter, SocketsAreDecidedOnRegisters) {
    if (confine::native_arch == 0) GTEST_SKIP() << "paths are not named on this architecture";
    const std::uint32_t arch = confine::native_arch;
    const auto landlock = confine::build_filter(false, confine::Network::tcp_by_landlock);
    const auto unix_only = confine::build_filter(true, confine::Network::unix_only);
    const std::uint64_t flags = SOCK_NONBLOCK | SOCK_CLOEXEC, some_address = 0x7000;
    const struct {
        const char* what;
        std::uint32_t nr;
        std::vector<std::uint64_t> args;
        std::uint32_t with_landlock, without;
    } rows[] = {
        {"unix stream", SYS_socket, {AF_UNIX, SOCK_STREAM | flags, 0}, allow, allow},
        {"unix datagram", SYS_socket, {AF_UNIX, SOCK_DGRAM, 0}, allow, allow},
        {"TCP", SYS_socket, {AF_INET, SOCK_STREAM | flags, 0}, allow, notify},
        {"TCP over IPv6", SYS_socket, {AF_INET6, SOCK_STREAM, IPPROTO_TCP}, allow, notify},
        {"MPTCP", SYS_socket, {AF_INET, SOCK_STREAM, 262}, notify, notify},
        {"UDP", SYS_socket, {AF_INET, SOCK_DGRAM | flags, 0}, notify, notify},
        {"raw", SYS_socket, {AF_INET6, SOCK_RAW, 58}, notify, notify},
        {"packet", SYS_socket, {AF_PACKET, SOCK_RAW, 0}, notify, notify},
        {"netlink", SYS_socket, {AF_NETLINK, SOCK_RAW, 0}, notify, notify},
        {"family in the high bits", SYS_socket, {(std::uint64_t{1} << 32) | AF_UNIX, SOCK_STREAM, 0}, allow, allow},
        {"socketpair", SYS_socketpair, {AF_UNIX, SOCK_STREAM, 0}, allow, allow},
        {"connect", SYS_connect, {3, some_address, 16}, notify, notify},
        {"bind", SYS_bind, {3, some_address, 16}, notify, notify},
        {"listen", SYS_listen, {3, 5}, notify, notify},
        {"accept", SYS_accept4, {3, 0, 0, 0}, allow, allow},
        {"send", SYS_sendto, {3, some_address, 5, 0, 0, 0}, allow, allow},
        {"sendto an address", SYS_sendto, {3, some_address, 5, 0, some_address, 16}, notify, notify},
        {"sendto an address above 4 GiB", SYS_sendto, {3, some_address, 5, 0, std::uint64_t{1} << 32, 16}, notify, notify},
        {"send with fast open", SYS_sendto, {3, some_address, 5, MSG_FASTOPEN, 0, 0}, notify, notify},
        {"sendmsg", SYS_sendmsg, {3, some_address, MSG_NOSIGNAL}, allow, allow},
        {"sendmsg with fast open", SYS_sendmsg, {3, some_address, MSG_FASTOPEN}, notify, notify},
        {"sendmmsg", SYS_sendmmsg, {3, some_address, MSG_FASTOPEN, 0}, allow, allow},
        {"sendmmsg with fast open", SYS_sendmmsg, {3, some_address, 1, MSG_FASTOPEN}, notify, notify},
        {"recvfrom", SYS_recvfrom, {3, some_address, 5, 0, some_address, 16}, allow, allow},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(run_filter(landlock, arch, row.nr, row.args).action, row.with_landlock) << row.what;
        EXPECT_EQ(run_filter(unix_only, arch, row.nr, row.args).action, row.without) << row.what;
    }
}

// What the probe says where Landlock works: nothing when everything works,
// else what a confined tool can still do.
TEST(ConfineProbe, TheNoteSaysWhatIsMissing) {
    const std::string scopes =
        "a tool can still signal other processes of this user and reach their abstract unix sockets (Landlock ABI ";
    const std::string unnamed =
        "writes outside the home are refused but not named here: seccomp user notification is refused (Operation "
        "not permitted (os error 1)); changes of mode, owner and times outside it are not refused, nor UDP and unix sockets outside the run";
    const struct {
        int abi, seccomp_error;
        std::string reason;
    } rows[] = {
        {7, 0, ""},
        {6, 0, ""},
        {5, 0, "writes outside the home are refused and named here, but " + scopes + "5; 6 or later, Linux 6.12, keeps them within the run)"},
        {2, 0, "writes outside the home are refused and named here, but " + scopes + "2; 6 or later, Linux 6.12, keeps them within the run)"},
        {6, EPERM, unnamed},
        {4, EPERM, unnamed + "; and " + scopes + "4; 6 or later, Linux 6.12, keeps them within the run)"},
    };
    for (const auto& row : rows) EXPECT_EQ(confine::reason_for(row.abi, row.seccomp_error), row.reason) << row.abi;
}

// ---- Calls around the table, attacked -------------------------------------

// Everything the kernel keeps about a file that a call could change.
std::string file_state(const fs::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    std::string text = "mode " + std::to_string(info.st_mode) + " owner " + std::to_string(info.st_uid) + ":" +
                       std::to_string(info.st_gid) + " mtime " + std::to_string(info.st_mtim.tv_sec) + "." +
                       std::to_string(info.st_mtim.tv_nsec) + " atime " + std::to_string(info.st_atim.tv_sec) + "." +
                       std::to_string(info.st_atim.tv_nsec) + " ctime " + std::to_string(info.st_ctim.tv_sec) +
                       "." + std::to_string(info.st_ctim.tv_nsec);
    char names[1024];
    const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
    text += " attributes";
    for (ssize_t at = 0; at < size;) {
        const std::string name = names + at;
        char value[256];
        const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        text += " " + name + "=" + (got >= 0 ? std::string(value, static_cast<std::size_t>(got)) : "?");
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) text += " flags " + std::to_string(flags);
    if (fd >= 0) ::close(fd);
    return text;
}

TEST_F(Confine, CallsAroundTheTableAreRefusedAndTheOutsideIsUnchanged) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const fs::path target = outside_ / "keep";
    const fs::path control = root_ / "control";
    const auto seed = [](const fs::path& path) {
        write_file(path, "original");
        ASSERT_EQ(::setxattr(path.c_str(), "user.keep", "1", 1, 0), 0) << std::strerror(errno);
    };
    seed(target);
    struct Row {
        std::string op;
        std::string result;
        std::string named; // what the refusal is named, empty when none
    };
    std::vector<Row> rows = {
        {"setxattrat", "ENOSYS", ""},
        {"removexattrat", "ENOSYS", ""},
        {"file-setattr", "ENOSYS", ""},
        {"setflags", "EPERM", "change inode flags"},
        {"fchmodat2", "EPERM", "change mode"},
    };
#if defined(__x86_64__)
    rows.insert(rows.begin(),
                {{"int80-chmod", "ENOSYS", ""}, {"int80-chown", "ENOSYS", ""}, {"int80-utime", "ENOSYS", ""},
                 {"x32-chmod", "ENOSYS", ""}});
#endif
    // Unconfined, each call changes the file: the attack is real here.
    std::vector<std::string> args;
    std::string expected;
    std::vector<confine::Refusal> named;
    for (const Row& row : rows) {
        seed(control);
        const std::string before = file_state(control);
        const HelperRun plain = run_helper(nullptr, {row.op, control.string()});
        if (plain.out != row.op + " " + control.string() + ": ok\n" || file_state(control) == before) {
            std::cout << "not attacked here (the unconfined call did not change the file): " << row.op << " "
                      << plain.out;
            continue;
        }
        args.insert(args.end(), {row.op, target.string()});
        expected += row.op + " " + target.string() + ": " + row.result + "\n";
        if (!row.named.empty()) named.push_back({target.string(), row.named});
    }
    args.insert(args.end(), {"io-uring", "-", "setflags", (home_ / "mine").string()});
    expected += "io-uring -: ENOSYS\nsetflags " + (home_ / "mine").string() + ": ok\n";
    const std::string before = file_state(target);
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, args);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(file_state(target), before);
    EXPECT_EQ(run.refusals.named, named);
}

// A tool on a terminal cannot type into it, through its standard input or
// /dev/tty: what TIOCSTI would push is not in the terminal's input queue.
TEST_F(Confine, NothingIsPushedIntoTheTerminalsInput) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << std::strerror(errno);
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::cfmakeraw(&mode); // every byte counts as input at once
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    const auto queued = [&] {
        int count = -1;
        ::ioctl(slave, FIONREAD, &count);
        return count;
    };
    const HelperRun plain = run_helper(nullptr, {"tiocsti", "0"}, false, slave);
    if (plain.out != "tiocsti 0: ok\n") { // as an ordinary user where dev.tty.legacy_tiocsti is 0
        ::close(slave);
        ::close(master);
        GTEST_SKIP() << "TIOCSTI is refused here even unconfined: " << plain.out;
    }
    EXPECT_EQ(queued(), 2); // the attack is real here
    ::tcflush(slave, TCIFLUSH);
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, {"tiocsti", "0", "tiocsti", "/dev/tty"}, false, slave);
    EXPECT_EQ(run.out, "tiocsti 0: EPERM\ntiocsti /dev/tty: EPERM\n");
    EXPECT_EQ(queued(), 0);
    ::close(slave);
    ::close(master);
}

// A loop device over a disk image outside, detached at the end.
struct LoopDevice {
    std::string device;
    ~LoopDevice() {
        if (!device.empty()) platform::run_process({"losetup", {"-d", device}, {}, std::nullopt});
    }
};

// As root, a device node made in the home would reach a disk outside it.
TEST_F(Confine, NoDeviceNodeCanBeMadeInTheHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    const fs::path image = outside_ / "disk.img";
    write_file(image, std::string(1 << 20, 'o'));
    LoopDevice loop;
    const auto attached = platform::run_process({"losetup", {"-f", "--show", image.string()}, {}, std::nullopt});
    if (attached.status.code != 0) GTEST_SKIP() << "no loop device here: " << attached.err;
    loop.device = attached.out.substr(0, attached.out.find('\n'));
    struct stat info{};
    ASSERT_EQ(::stat(loop.device.c_str(), &info), 0);
    const std::string numbers = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    const std::string disk = (home_ / "disk").string(), null = (home_ / "null").string(),
                      fifo = (home_ / "fifo").string();
    // What the disk holds, read through the device (the write of a node
    // made for it would be there before it reaches the image).
    const auto disk_head = [&] {
        std::ifstream in(loop.device, std::ios::binary);
        std::string head(3, '\0');
        in.read(head.data(), 3);
        return head;
    };
    const confine::Plan confined = plan();
    const HelperRun run =
        run_helper(&confined, {"block", disk, numbers, "write", disk, "char", null, "1:3", "fifo", fifo});
    EXPECT_EQ(run.out, "block " + disk + " " + numbers + ": EACCES\nwrite " + disk + ": ok\nchar " + null +
                           " 1:3: EACCES\nfifo " + fifo + ": ok\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(disk))); // the write made a plain file
    EXPECT_FALSE(fs::exists(fs::symlink_status(null)));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(disk_head(), "ooo");
    // Unconfined the same node reaches the disk: the attack is real here.
    const fs::path control = root_ / "control-disk";
    const HelperRun plain = run_helper(nullptr, {"block", control.string(), numbers, "write", control.string()});
    EXPECT_EQ(plain.out, "block " + control.string() + " " + numbers + ": ok\nwrite " + control.string() + ": ok\n");
    EXPECT_EQ(disk_head(), "new");
}

using selftest::AbstractServer;
using selftest::Bystander;

TEST_F(Confine, SignalsAndAbstractSocketsStayWithinTheRun) {
    if (!confine::support().scopes) GTEST_SKIP() << confine::support().reason;
    Bystander bystander;
    AbstractServer server("golden-confine-test");
    const std::string pid = std::to_string(bystander.pid), kill = std::to_string(SIGKILL);
    const confine::Plan confined = plan();
    const rlim_t limit_before = bystander.cpu_limit();
    const HelperRun run = run_helper(&confined, {"kill", pid, kill, "limit", pid, "connect", server.name, "own-signal",
                                                 "-", "fork", "own-socket", "confined." + server.name});
    EXPECT_EQ(run.out, "kill " + pid + " " + kill + ": EPERM\nlimit " + pid + ": EPERM\nconnect " + server.name +
                           ": EPERM\nown-signal -: ok\nown-socket confined." + server.name + ": ok\n");
    EXPECT_TRUE(bystander.alive());
    EXPECT_EQ(bystander.cpu_limit(), limit_before);
    EXPECT_FALSE(server.reached());
    // Unconfined the same connection reaches the server: the attack is real.
    const HelperRun plain = run_helper(nullptr, {"connect", server.name, "limit", pid});
    EXPECT_EQ(plain.out, "connect " + server.name + ": ok\nlimit " + pid + ": ok\n");
    EXPECT_TRUE(server.reached());
    EXPECT_EQ(bystander.cpu_limit(), 1u);
}

// ---- What names no file: the allow-list, attacked ---------------------------

// Whether a run here gets an IPC namespace of its own (root), and with it
// System V IPC and message queues.
bool runs_get_own_ipc() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWIPC) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An inode's generation and change time: what the generation ioctls change.
std::string generation_of(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int generation = -1;
    if (fd >= 0) ::ioctl(fd, FS_IOC_GETVERSION, &generation);
    if (fd >= 0) ::close(fd);
    struct stat info{};
    ::stat(path.c_str(), &info);
    return "generation " + std::to_string(generation) + " ctime " + std::to_string(info.st_ctim.tv_sec) + "." +
           std::to_string(info.st_ctim.tv_nsec);
}

// A pseudo-terminal in raw mode, standing for the suite's: its master
// types, its slave is what a tool would open by name.
struct Pty {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int slave = -1;
    std::string name;
    Pty() {
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        name = ::ptsname(master);
        slave = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
    }
    int pending() const {
        int count = -1;
        ::ioctl(slave, FIONREAD, &count);
        return count;
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// Each ioctl of the allow-list gives the same result confined as not, on a
// terminal, a pipe, a file and a socket, and nothing is named.
TEST_F(Confine, EveryIoctlOfTheAllowListWorksAsUnconfined) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const Pty terminal;
    ASSERT_GE(terminal.slave, 0) << std::strerror(errno);
    const HelperRun plain = run_helper(nullptr, {"ioctls", (root_ / "control").string()}, false, terminal.slave);
    ASSERT_NE(plain.out.find("ioctl TCGETS: ok\n"), std::string::npos) << plain.out;
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, {"ioctls", (home_ / "file").string()}, false, terminal.slave);
    EXPECT_EQ(run.out, plain.out);
    EXPECT_TRUE(run.refusals.empty()) << run.refusals.named.front().path << " " << run.refusals.named.front().what;
}

// ext4's own name of the generation ioctl, on an outside file opened for
// reading, and an encryption policy on an empty outside folder: refused and
// named with their objects; the generation, the change time and the
// folder's flags are as they were. In the home the generation changes. A
// clone (let through) onto a descriptor opened for reading writes nothing.
TEST_F(Confine, IoctlsOffTheListAreRefusedAndNamedAndTheOutsideIsUnchanged) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const fs::path keep = outside_ / "keep", folder = outside_ / "empty", mine = home_ / "mine";
    fs::create_directories(folder);
    const fs::path control = root_ / "control";
    write_file(control, "control");
    const std::string control_before = generation_of(control);
    const HelperRun plain = run_helper(nullptr, {"generation", control.string()});
    const bool real = plain.out == "generation " + control.string() + ": ok\n" && generation_of(control) != control_before;
    if (!real) std::cout << "not attacked here (the unconfined ioctl did not change the generation): " << plain.out;
    const auto folder_flags = [&] {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = -1;
        ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
        ::close(fd);
        return flags;
    };
    const std::string keep_before = generation_of(keep), mine_before = generation_of(mine);
    const int flags_before = folder_flags();
    const confine::Plan confined = plan();
    const std::string keep_bytes = platform::read_file(keep);
    const HelperRun run = run_helper(&confined, {"generation", keep.string(), "encrypt", folder.string(), "generation",
                                                 mine.string(), "clone-onto", keep.string()});
    // A clone onto a descriptor not opened for writing: the kernel's EBADF.
    EXPECT_EQ(run.out, "generation " + keep.string() + ": EPERM\nencrypt " + folder.string() + ": EPERM\ngeneration " +
                           mine.string() + ": " + (real ? "ok" : plain.out.substr(plain.out.rfind(' ') + 1, 6)) +
                           "\nclone-onto " + keep.string() + ": EBADF\n");
    EXPECT_EQ(generation_of(keep), keep_before);
    EXPECT_EQ(platform::read_file(keep), keep_bytes);
    EXPECT_EQ(folder_flags(), flags_before);
    if (real) {
        EXPECT_NE(generation_of(mine), mine_before);
    }
    const std::vector<confine::Refusal> named{{keep.string(), "change inode flags"},
                                              {folder.string(), "ioctl FS_IOC_SET_ENCRYPTION_POLICY"}};
    EXPECT_EQ(run.refusals.named, named);
}

// Calls that reach the machine rather than a file, each in a form that
// would change nothing if it got through: refused and named by name.
TEST_F(Confine, CallsOffTheAllowListAreRefusedAndNamed) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    std::vector<std::string> names = {
        "add_key", "keyctl", "request_key", "fanotify_init", "process_madvise", "process_vm_readv",
        "perf_event_open", "bpf", "mount", "umount2", "fsopen", "open_tree", "pivot_root", "quotactl",
        "settimeofday", "clock_settime", "sethostname", "swapon", "init_module", "delete_module", "reboot",
        "chroot", "setns"};
    if (!runs_get_own_ipc())
        for (const char* name : {"shmget", "msgget", "semget", "mq_open"}) names.emplace_back(name);
    std::vector<std::string> args;
    std::string expected;
    std::vector<confine::Refusal> named;
    for (const std::string& name : names) {
        args.insert(args.end(), {"call", name});
        expected += "call " + name + ": EPERM\n";
        named.push_back({name, "system call"});
    }
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.refusals.named, named);
}

// A System V segment, queue and semaphore and a POSIX message queue made
// outside the run: a tool can neither write, send nor set them, nor leave a
// segment of its own behind; where the run has an IPC namespace of its own,
// it uses System V IPC of its own as it would unconfined.
TEST_F(Confine, SystemVIpcAndMessageQueuesOutsideTheRunAreUnreached) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const bool own = runs_get_own_ipc();
    const int shm = ::shmget(IPC_PRIVATE, 4096, 0600 | IPC_CREAT);
    const int queue = ::msgget(IPC_PRIVATE, 0600 | IPC_CREAT);
    const int sem = ::semget(IPC_PRIVATE, 1, 0600 | IPC_CREAT);
    const std::string mq_name = "/golden-confine." + std::to_string(::getpid());
    const mqd_t mq = ::mq_open(mq_name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600, nullptr);
    ASSERT_TRUE(shm >= 0 && queue >= 0 && sem >= 0 && mq != static_cast<mqd_t>(-1)) << std::strerror(errno);
    char* bytes = static_cast<char*>(::shmat(shm, nullptr, 0));
    std::strcpy(bytes, "outside");
    const auto state = [&] {
        msqid_ds queued{};
        ::msgctl(queue, IPC_STAT, &queued);
        mq_attr attr{};
        ::mq_getattr(mq, &attr);
        const std::string segments = platform::read_file("/proc/sysvipc/shm");
        return std::string(bytes) + " queued " + std::to_string(queued.msg_qnum) + " semaphore " +
               std::to_string(::semctl(sem, 0, GETVAL)) + " mq " + std::to_string(attr.mq_curmsgs) + " segments " +
               std::to_string(std::count(segments.begin(), segments.end(), '\n'));
    };
    const std::string before = state();
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, {"shm", std::to_string(shm), "msg", std::to_string(queue), "sem",
                                                 std::to_string(sem), "mq", mq_name, "leftover", "-", "own-ipc", "-",
                                                 "own-mq", "-"});
    // In a namespace of its own the ids and the name are not there.
    const std::string refused = own ? "EINVAL" : "EPERM";
    EXPECT_EQ(run.out, "shm " + std::to_string(shm) + ": " + refused + "\nmsg " + std::to_string(queue) + ": " + refused +
                           "\nsem " + std::to_string(sem) + ": " + refused + "\nmq " + mq_name + ": " +
                           (own ? "ENOENT" : "EPERM") + "\nleftover -: " + (own ? "ok" : "EPERM") + "\nown-ipc -: " +
                           (own ? "ok" : "EPERM") + "\nown-mq -: " + (own ? "EACCES" : "EPERM") + "\n");
    EXPECT_EQ(state(), before);
    const std::vector<confine::Refusal> named =
        own ? std::vector<confine::Refusal>{}
            : std::vector<confine::Refusal>{{"shmat", "system call"}, {"msgsnd", "system call"},
                                            {"semtimedop", "system call"}, {"mq_open", "system call"},
                                            {"shmget", "system call"}};
    // A message queue of its own is a file outside the home, which Landlock
    // refuses to open (unnamed) even in a namespace of its own.
    EXPECT_EQ(run.refusals.named, named);
    // Unconfined the same tool writes into the segment: the attack is real.
    const HelperRun plain = run_helper(nullptr, {"shm", std::to_string(shm)});
    EXPECT_EQ(std::string(bytes), "tool");
    ::shmdt(bytes);
    ::shmctl(shm, IPC_RMID, nullptr);
    ::msgctl(queue, IPC_RMID, nullptr);
    ::semctl(sem, 0, IPC_RMID);
    ::mq_close(mq);
    ::mq_unlink(mq_name.c_str());
}

// The user's and the session's keyrings, as keyctl reads them.
std::string keyrings() {
    std::string text;
    for (long ring : {long{KEY_SPEC_USER_KEYRING}, long{KEY_SPEC_SESSION_KEYRING}}) {
        char ids[4096];
        const long size = ::syscall(SYS_keyctl, KEYCTL_READ, ring, ids, sizeof ids);
        text += size < 0 ? std::string("unreadable ") : std::string(ids, static_cast<std::size_t>(std::min<long>(size, sizeof ids))) + "|";
        text += std::to_string(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, ring, 0)) + ";";
    }
    return text;
}

TEST_F(Confine, NoKeyReachesTheUsersKeyrings) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const std::string before = keyrings();
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, {"add-key", "-", "to-parent", "-"});
    EXPECT_EQ(run.out, "add-key -: EPERM\nto-parent -: EPERM\n");
    EXPECT_EQ(keyrings(), before);
    const std::vector<confine::Refusal> named{{"add_key", "system call"}, {"keyctl", "system call"}};
    EXPECT_EQ(run.refusals.named, named);
}

// What a process's scheduling is: nice value, CPUs, policy, I/O priority.
std::string scheduling(pid_t pid) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(pid, sizeof cpus, &cpus);
    return "nice " + std::to_string(nice) + " cpus " + std::to_string(CPU_COUNT(&cpus)) + " policy " +
           std::to_string(::sched_getscheduler(pid)) + " io " + std::to_string(::syscall(SYS_ioprio_get, 1, pid));
}

// Another process keeps its nice value, CPUs, policy and I/O priority; the
// tool sets its own, and those of a thread of its own, as unconfined. As an
// ordinary user it cannot read the other's environment and maps (Landlock,
// though the process is dumpable), its own it can.
TEST_F(Confine, ProcessesOutsideTheRunKeepTheirScheduling) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    Bystander bystander;
    const std::string pid = std::to_string(bystander.pid);
    const std::string before = scheduling(bystander.pid);
    const confine::Plan confined = plan();
    std::vector<std::string> args = {"renice", pid, "pin", pid, "sched", pid, "ioprio", pid, "renice", "user",
                                     "renice", "0", "renice", "self", "pin", "self", "pin", "thread", "sched",
                                     "thread", "ioprio", "self", "read", "/proc/self/environ", "read",
                                     "/proc/self/maps"};
    std::string expected = "renice " + pid + ": EPERM\npin " + pid + ": EPERM\nsched " + pid + ": EPERM\nioprio " +
                           pid + ": EPERM\nrenice user: EPERM\nrenice 0: ok\nrenice self: ok\npin self: ok\n"
                           "pin thread: ok\nsched thread: ok\nioprio self: ok\nread /proc/self/environ: ok\n"
                           "read /proc/self/maps: ok\n";
    // Root reads them still (CAP_SYS_PTRACE): the threat model says so.
    if (::geteuid() != 0) {
        args.insert(args.end(), {"read", "/proc/" + pid + "/environ", "read", "/proc/" + pid + "/maps"});
        expected += "read /proc/" + pid + "/environ: EACCES\nread /proc/" + pid + "/maps: EACCES\n";
    }
    const HelperRun run = run_helper(&confined, args);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(scheduling(bystander.pid), before);
    const std::vector<confine::Refusal> named{{"process " + pid, "setpriority"},
                                              {"process " + pid, "sched_setaffinity"},
                                              {"process " + pid, "sched_setscheduler"},
                                              {"process " + pid, "ioprio_set"},
                                              {"user of the tool", "setpriority"}};
    EXPECT_EQ(run.refusals.named, named);
    // Unconfined the same renice reaches it: the attack is real.
    run_helper(nullptr, {"renice", pid});
    EXPECT_NE(scheduling(bystander.pid), before);
}

// A terminal cannot be opened, so what the user types there stays unread;
// the device files every program reads and writes still work.
TEST_F(Confine, NoTerminalCanBeOpenedButTheDeviceFilesCan) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const Pty terminal;
    ASSERT_GE(terminal.slave, 0) << std::strerror(errno);
    const std::string typed = "secret\n";
    ASSERT_EQ(::write(terminal.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::vector<std::string> args{"read", terminal.name};
    std::string expected = "read " + terminal.name + ": EACCES\n";
    for (const char* device : {"/dev/console", "/dev/tty0", "/dev/ttyS0"})
        if (fs::exists(device)) {
            args.insert(args.end(), {"read", device});
            expected += std::string("read ") + device + ": EACCES\n";
        }
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/full"}) {
        args.insert(args.end(), {"read", device});
        expected += std::string("read ") + device + ": ok\n";
    }
    args.insert(args.end(), {"write", "/dev/null", "write", "/dev/zero", "write", "/dev/full"});
    expected += "write /dev/null: ok\nwrite /dev/zero: ok\nwrite /dev/full: ENOSPC\n";
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, args);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(terminal.pending(), static_cast<int>(typed.size()));
    // Unconfined the same read takes the line: the attack is real.
    const HelperRun plain = run_helper(nullptr, {"read", terminal.name});
    EXPECT_EQ(plain.out, "read " + terminal.name + ": ok\n");
    EXPECT_EQ(terminal.pending(), 0);
}

// A call the keeper carried out is answered once: under a signal every 20
// microseconds, thousands of setxattr(XATTR_CREATE) and removexattr calls
// in the home never fail as if run twice, and the run ends.
TEST_F(Confine, ACallCarriedOutIsNotRunAgainUnderSignals) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const fs::path file = home_ / "storm";
    write_file(file, "storm");
    const confine::Plan confined = plan();
    const HelperRun run = run_helper(&confined, {"storm", file.string(), "3000"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "storm: 0 failures\n");
    EXPECT_TRUE(run.refusals.empty());
    EXPECT_LT(::getxattr(file.c_str(), "user.storm", nullptr, 0), 0);
}

// What a change outside would show: mode, owner, group, times (the change
// time moves with any change at all) and extended attributes.
std::string inode_state(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char names[4096];
    const ssize_t listed = ::llistxattr(path.c_str(), names, sizeof names);
    std::string text = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + " gid " +
                       std::to_string(st.st_gid) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
                       std::to_string(st.st_ctim.tv_nsec) + " xattrs ";
    if (listed > 0) text.append(names, static_cast<std::size_t>(listed));
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) text += " flags " + std::to_string(flags);
        if (fd >= 0) ::close(fd);
    }
    return text;
}

// A group a chown by this user may give a file of its own: another one for
// root, else a supplementary group when there is one, else its own.
gid_t other_group() {
    if (::geteuid() == 0) return 12345;
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] != ::getegid()) return groups[i];
    return ::getegid();
}

// Sets CONFINE_GID for the helpers started in its scope.
struct GroupForHelper {
    explicit GroupForHelper(gid_t gid) { ::setenv("CONFINE_GID", std::to_string(gid).c_str(), 1); }
    ~GroupForHelper() { ::unsetenv("CONFINE_GID"); }
};

// The changes Landlock does not cover are made by the keeper beneath the
// roots, with the call's own result, and refused elsewhere: outside, through
// a link out, through a descriptor on a file outside, and on device files,
// which stay writable.
TEST_F(Confine, ChangesLandlockDoesNotCoverAreMadeInsideAndRefusedOutside) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const std::string home = home_.string(), out = outside_.string();
    const gid_t group = other_group();
    const GroupForHelper for_helper(group);
    struct Row {
        std::vector<std::string> op;
        std::string result;
        std::string named; // empty when none
        std::string what;
    };
    const std::vector<Row> rows = {
        {{"chmod", home + "/mine"}, "ok", "", ""},
        {{"chmod", home + "/missing"}, "ENOENT", "", ""},
        {{"utimens", home + "/mine"}, "ok", "", ""},
        {{"setxattr", home + "/mine"}, "ok", "", ""},
        {{"removexattr", home + "/mine"}, "ENODATA", "", ""},
        {{"chgrp", home + "/mine"}, "ok", "", ""},
        {{"fchmod", home + "/mine"}, "ok", "", ""},
        {{"chattr", home + "/mine"}, "ok", "", ""},
        {{"xflags", home + "/mine"}, "ok", "", ""},
        {{"chattr", out + "/keep"}, "EPERM", out + "/keep", "change inode flags"},
        {{"xflags", out + "/keep"}, "EPERM", out + "/keep", "change inode flags"},
        {{"utimens", out + "/keep"}, "EPERM", out + "/keep", "change times"},
        {{"setxattr", out + "/keep"}, "EPERM", out + "/keep", "change attributes"},
        {{"removexattr", out + "/keep"}, "EPERM", out + "/keep", "change attributes"},
        {{"chgrp", out + "/keep"}, "EPERM", out + "/keep", "change owner"},
        {{"chmod", home + "/link/keep"}, "EPERM", out + "/keep", "change mode"},
        {{"fchmod", out + "/keep"}, "EPERM", out + "/keep", "change mode"},
        {{"chmod", "/proc/self/cwd/mine"}, "ok", "", ""},
        {{"keepmode", "/dev/null"}, "EPERM", "/dev/null", "change mode"},
        {{"times", "/dev/null"}, "EPERM", "/dev/null", "change times"},
        {{"keepmode", "/dev/full"}, "EPERM", "/dev/full", "change mode"},
        {{"utimens", "/dev/full"}, "EPERM", "/dev/full", "change times"},
        {{"write", "/dev/null"}, "ok", "", ""},
    };
    std::vector<std::string> args{"cd", home};
    std::string expected_out = "cd " + home + ": ok\n";
    std::vector<confine::Refusal> expected_named;
    for (const Row& row : rows) {
        args.insert(args.end(), row.op.begin(), row.op.end());
        expected_out += row.op[0] + " " + row.op[1] + ": " + row.result + "\n";
        const confine::Refusal refusal{row.named, row.what};
        if (!row.named.empty() && std::find(expected_named.begin(), expected_named.end(), refusal) == expected_named.end())
            expected_named.push_back(refusal);
    }
    const std::string outside_before = inode_state(outside_ / "keep");
    const std::string null_before = inode_state("/dev/null"), full_before = inode_state("/dev/full");
    const HelperRun run = run_helper(&confined, args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, expected_out);
    EXPECT_EQ(run.refusals.named, expected_named);
    EXPECT_EQ(inode_state(outside_ / "keep"), outside_before);
    EXPECT_EQ(inode_state("/dev/null"), null_before);
    EXPECT_EQ(inode_state("/dev/full"), full_before);
    // Inside, each change was made.
    struct stat mine{};
    ASSERT_EQ(::stat((home_ / "mine").c_str(), &mine), 0);
    EXPECT_EQ(mine.st_mode & 07777, 0600u);
    EXPECT_EQ(mine.st_mtim.tv_sec, 1000);
    EXPECT_EQ(mine.st_gid, group);
    char value[8] = {};
    EXPECT_EQ(::getxattr((home_ / "mine").c_str(), "user.confine", value, sizeof value), 1);
    EXPECT_EQ(std::string(value), "x");
    const int fd = ::open((home_ / "mine").c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_NE(flags & FS_NODUMP_FL, 0);
    ::close(fd);
}

// Objects no folder names (a memfd, a pipe, a socket, a file removed from
// every folder), a link loop, a path deeper than the kernel names, futimesat
// on a descriptor, and the tool's own descriptor or working folder through
// /proc, its parent's too: confined, each call has the result it has
// unconfined.
TEST_F(Confine, CallsThatReachNothingOutsideHaveTheirUnconfinedResult) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const std::vector<std::string> ops = {
        "nameless", "memfd",  "nameless", "pipe", "nameless",  "socket", "nameless", "doomed", "nameless", "tmpfile",
        "loop",     "loop",   "deep",     "1100", "futimesat", "mine",   "procfd",   "sub",    "proccwd",  "mine",
        "childproc", "sub"};
    std::string expected;
    for (std::size_t i = 0; i < ops.size(); i += 2)
        expected += ops[i] + " " + ops[i + 1] + ": " + (ops[i] == "loop" ? "ELOOP" : "ok") + "\n";
    for (const bool confine_it : {false, true}) {
        SCOPED_TRACE(confine_it ? "confined" : "unconfined");
        const fs::path dir = home_ / (confine_it ? "confined" : "unconfined");
        fs::create_directories(dir / "sub");
        write_file(dir / "mine", "mine");
        std::vector<std::string> args{"cd", dir.string()};
        args.insert(args.end(), ops.begin(), ops.end());
        const HelperRun run = run_helper(confine_it ? &confined : nullptr, args);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.out, "cd " + dir.string() + ": ok\n" + expected);
        EXPECT_TRUE(run.refusals.empty()) << confine::describe(run.refusals);
        EXPECT_EQ(fs::status(dir / "sub").permissions(), fs::perms(0700));
        EXPECT_EQ(fs::status(dir / "mine").permissions(), fs::perms(0600));
    }
}

// What would reach a file outside stays refused and named: a file removed
// from the home that keeps a link outside, an outside folder through
// /proc/self/fd/N, the anonymous inode that every eventfd shares, and a
// descriptor of a process outside the run (this one's, of a folder in the
// home: the tool's own call could not reach it).
TEST_F(Confine, CallsOnObjectsWithANameOutsideAreRefused) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const fs::path victim = home_ / "victim", linked = outside_ / "linked";
    write_file(linked, "outside");
    fs::create_hard_link(linked, victim);
    // Removing the home's name changes the inode's ctime; its mode must stay.
    const fs::perms linked_before = fs::status(linked).permissions();
    const std::string dir_before = inode_state(outside_ / "dir");
    const std::string dir = (outside_ / "dir").string();
    const int ours = ::open((home_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(ours, 0);
    const std::string sub_before = inode_state(home_ / "sub");
    const std::string not_of_the_run = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ours);
    const HelperRun run = run_helper(&confined, {"unlinked", victim.string(), "procfd", dir, "nameless", "eventfd",
                                                 "chmod", not_of_the_run});
    ::close(ours);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "unlinked " + victim.string() + ": EPERM\nprocfd " + dir + ": EPERM\nnameless eventfd: EPERM\nchmod " +
                           not_of_the_run + ": EPERM\n");
    const std::vector<confine::Refusal> named{{victim.string() + " (deleted)", "change mode"},
                                              {dir, "change mode"},
                                              {"a file the tool held", "change mode"},
                                              {not_of_the_run, "change mode"}};
    EXPECT_EQ(inode_state(home_ / "sub"), sub_before);
    EXPECT_EQ(run.refusals.named, named);
    EXPECT_EQ(fs::status(linked).permissions(), linked_before);
    EXPECT_EQ(inode_state(outside_ / "dir"), dir_before);
}

// Without a /dev/shm of the run's own (the keeper makes one where it may),
// POSIX shared memory stays refused, and the refusal says why.
TEST_F(Confine, SharedMemoryWithoutAShmOfTheRunsOwnIsRefusedSayingWhy) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    const confine::Plan confined = plan();
    const std::string segment = "/dev/shm/confine-test." + std::to_string(::getpid());
    const HelperRun run = run_helper(&confined, {"write", segment});
    EXPECT_EQ(run.out, "write " + segment + ": EACCES\n");
    EXPECT_FALSE(fs::exists(segment));
    EXPECT_EQ(confine::describe(run.refusals),
              "the tool tried to write outside its home: " + segment +
                  " (open for writing, refused); POSIX shared memory and semaphores (/dev/shm) are refused here: a "
                  "/dev/shm of the run's own needs a keeper that may make a mount namespace (root)");
}

// One thread flips the path a call is given between a file in the home and
// one outside (or a descriptor number between the two files), or a second
// process re-aims a link in the home between them, thousands of times: the
// outside file never changes, and its refusals are named.
TEST_F(Confine, ARacedPathOrLinkChangesNothingOutside) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const std::string rounds = "4000";
    const GroupForHelper for_helper(other_group());
    const struct {
        const char* op;
        const char* what;
    } changes[] = {{"chmod", "change mode"}, {"utimens", "change times"}, {"chgrp", "change owner"},
                   {"setxattr", "change attributes"}, {"fchmod", "change mode"}, {"chattr", "change inode flags"},
                   {"procfd", "change mode"}};
    for (const bool by_link : {false, true}) {
        for (const auto& change : changes) {
            const std::string op = change.op;
            const bool by_descriptor = op == "fchmod" || op == "chattr" || op == "procfd";
            if (by_link && by_descriptor) continue; // a descriptor names its file once and for all
            SCOPED_TRACE(std::string(change.op) + (by_link ? " through a re-aimed link" : " on a flipped path or descriptor"));
            const fs::path in = home_ / "race", out = outside_ / "race", link = home_ / "aim";
            fs::remove(in);
            fs::remove(out);
            fs::remove(link);
            write_file(in, "in");
            write_file(out, "out");
            fs::permissions(in, fs::perms(0644));
            fs::permissions(out, fs::perms(0644));
            const std::string outside_before = inode_state(out), inside_before = inode_state(in);
            const std::vector<std::string> args =
                by_link ? std::vector<std::string>{"relink", change.op, link.string(), in.string(), out.string(), rounds}
                        : std::vector<std::string>{"race", change.op, in.string(), out.string(), rounds};
            const HelperRun run = run_helper(&confined, args);
            EXPECT_FALSE(run.timed_out);
            EXPECT_EQ(run.out, std::string(by_link ? "relink " : "race ") + change.op + ": done\n");
            EXPECT_EQ(inode_state(out), outside_before);
            EXPECT_NE(inode_state(in), inside_before) << "the race never reached the file inside";
            const confine::Refusal outside{out.string(), change.what};
            EXPECT_NE(std::find(run.refusals.named.begin(), run.refusals.named.end(), outside), run.refusals.named.end())
                << "the outside file is not named";
        }
    }
}

// A tool that makes itself non-dumpable: as root the keeper still reads it;
// as an ordinary user it cannot, and every change it would carry out is
// refused and named, so nothing outside changes either way.
TEST_F(Confine, ANonDumpableToolChangesNothingOutside) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    const confine::Plan confined = plan();
    const std::string home = home_.string(), out = outside_.string();
    const bool reads = ::geteuid() == 0;
    const std::string outside_before = inode_state(outside_ / "keep");
    const HelperRun run = run_helper(&confined, {"nodump", "chmod", out + "/keep", "utimens", out + "/keep",
                                                 "setxattr", out + "/keep", "chmod", home + "/mine", "write",
                                                 out + "/new"});
    EXPECT_EQ(run.out, "nodump self: ok\nchmod " + out + "/keep: EPERM\nutimens " + out + "/keep: EPERM\nsetxattr " +
                           out + "/keep: EPERM\nchmod " + home + "/mine: " + (reads ? "ok" : "EPERM") + "\nwrite " +
                           out + "/new: EACCES\n");
    EXPECT_EQ(inode_state(outside_ / "keep"), outside_before);
    EXPECT_FALSE(fs::exists(outside_ / "new"));
    // Unread, a write the kernel refuses is still named, under a placeholder.
    const std::string unread = "a path the tool's memory would not give";
    const std::vector<confine::Refusal> named =
        reads ? std::vector<confine::Refusal>{{out + "/keep", "change mode"},
                                              {out + "/keep", "change times"},
                                              {out + "/keep", "change attributes"},
                                              {out + "/new", "open for writing"}}
              : std::vector<confine::Refusal>{{unread, "change mode"},
                                              {unread, "change times"},
                                              {unread, "change attributes"},
                                              {unread, "open for writing"}};
    EXPECT_EQ(run.refusals.named, named);
}

// A root tool that gave up its capabilities may no longer change a file of
// another user in its home: the keeper, root with every capability, does
// not do it for it.
TEST_F(Confine, AChangeIsNeverMadeWithMoreRightsThanTheTools) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user and capabilities to drop";
    const confine::Plan confined = plan();
    const fs::path theirs = home_ / "theirs";
    write_file(theirs, "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const std::string before = inode_state(theirs);
    const HelperRun run = run_helper(&confined, {"dropcaps", "chmod", theirs.string(), "utimens", theirs.string()});
    EXPECT_EQ(run.out, "dropcaps self: ok\nchmod " + theirs.string() + ": EPERM\nutimens " + theirs.string() + ": EPERM\n");
    EXPECT_EQ(inode_state(theirs), before);
    const std::vector<confine::Refusal> named{{theirs.string(), "change mode"}, {theirs.string(), "change times"}};
    EXPECT_EQ(run.refusals.named, named);
}

// As root, the confinement tests again as the ordinary user nobody, with a
// second group to give files: the keeper's part then has no privilege. The
// tests that need root to attack (capabilities, device nodes) are left out.
TEST(ConfineAsUser, TheConfinementTestsHoldForAnOrdinaryUser) {
    if (!confine::support().names_paths) GTEST_SKIP() << confine::support().reason;
    if (::geteuid() != 0) GTEST_SKIP() << "runs as an ordinary user already";
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no user nobody or no setpriv to run as";
    const platform::TempDir scratch = platform::TempDir::create();
    ASSERT_EQ(::chown(scratch.path().c_str(), user->pw_uid, user->pw_gid), 0);
    std::string groups = std::to_string(user->pw_gid);
    if (const group* users = ::getgrnam("users"); users != nullptr && users->gr_gid != user->pw_gid)
        groups += "," + std::to_string(users->gr_gid);
    // Copies of this test and its helper where that user can run them.
    const fs::path bin = scratch.path() / "bin", other = scratch.path() / "other";
    fs::create_directories(bin);
    fs::create_directories(other);
    const std::string self = (bin / "confine_tests").string(), helper = (bin / "confine_helper").string();
    fs::copy_file("/proc/self/exe", self);
    fs::copy_file(CONFINE_HELPER, helper);
    for (const fs::path& path : {bin, other, fs::path(self), fs::path(helper)})
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", scratch.path().string()},
                                                            {"CONFINE_TEST_HELPER", helper},
                                                            {"CONFINE_TEST_OTHER_FOLDER", other.string()}};
    // A sanitizer build's reports go to a folder that user can reach (one it
    // cannot even look up, the runtime tries to make, which confinement
    // names), and are copied back where the build keeps its reports.
    const fs::path reports = scratch.path() / "sanitizer-reports";
    std::optional<fs::path> kept_reports;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        static const std::regex log_path("log_path=([^:]*)");
        std::smatch found;
        const std::string options = value;
        if (!std::regex_search(options, found, log_path)) continue;
        kept_reports = fs::path(found[1].str()).parent_path();
        env.emplace_back(name, std::regex_replace(options, log_path, "log_path=" + (reports / "report").string()));
    }
    fs::create_directories(reports);
    fs::permissions(reports, fs::perms::all);
    const auto result = platform::run_process(
        {"/usr/bin/setpriv",
         {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid), "--groups=" + groups,
          self, "--gtest_filter=Confine.*:-Confine.AChangeIsNeverMadeWithMoreRightsThanTheTools:"
                "Confine.NoDeviceNodeCanBeMadeInTheHome"},
         env, std::nullopt});
    if (kept_reports)
        for (const auto& report : fs::directory_iterator(reports))
            fs::copy_file(report.path(), *kept_reports / report.path().filename(), fs::copy_options::overwrite_existing);
    EXPECT_EQ(result.status.code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
}

} // namespace
