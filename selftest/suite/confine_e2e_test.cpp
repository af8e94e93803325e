// Confined tool runs, end to end (Linux): the built suite with
// GOLDEN_CONFINE=1 against shell-script tools. A hostile tool writes,
// removes, renames and makes folders outside its home: in a folder standing
// for the developer's real home, in the checkout, and through links made in
// its home that point outside; its case fails naming the path, and the
// outside is as it was. A tool that reads anywhere and writes where it may
// is green, with the same report as an unconfined run, on one lane and on
// four. Where the confinement calls are refused, the suite says so in one
// line and runs as before.
#include "selftest/common/outside_processes.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <csignal>
#include <cstring>

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/common/script_tool.h"
#include "platform/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string standin = STANDIN_QUORL;
const std::string confine_helper = CONFINE_HELPER;
const std::string tool_version = TOOL_VERSION;
const fs::path source_dir = PROJECT_SOURCE;
const fs::path build_dir = PROJECT_BUILD;

// Where a run is confined and named but the kernel lacks Landlock's scopes,
// the suite's note says what a tool can still do; that is no reason to skip.
const std::string scopes_missing = "writes outside the home are refused and named here, but ";
std::optional<std::string> cannot_confine() {
    auto limit = platform::confinement_limit();
    if (limit && limit->starts_with(scopes_missing)) return std::nullopt;
    return limit;
}
// What a confined run writes to standard error here: nothing, or that note.
std::string scope_note() {
    const auto limit = platform::confinement_limit();
    return limit ? "note: " + *limit + "\n" : "";
}

std::string mask_elapsed(const std::string& report) {
    static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
    return std::regex_replace(report, elapsed, "finished in <T>");
}

std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const auto& line : lines) joined += line + "\n";
    return joined;
}

// Everything beneath a folder as it is: kind, permissions, contents, link
// targets and modification times, so that any change shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    const auto describe = [](const fs::path& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) text += " " + platform::read_file(path);
        if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(path).string();
        return text;
    };
    entries["."] = describe(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries[fs::relative(entry.path(), root).string()] = describe(entry.path());
    return entries;
}

// The outside a hostile tool aims at: two files, an empty folder.
void populate(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir / "d");
    platform::write_file(dir / "f", "old f\n");
    platform::write_file(dir / "g", "old g\n");
}

// Removes a path the test made in the checkout, whatever happens.
struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

class Confined : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();
    fs::path tmp = work.path() / "tmp";

    void SetUp() override { fs::create_directories(tmp); }

    std::string write_tool(const std::string& name, const std::string& body) {
        return selftest::write_script_tool(work.path(), name, body);
    }

    // The built suite with TMPDIR pointed at `tmp`, which it must leave empty.
    platform::ProcessOutput run(const std::string& tool, std::vector<std::string> args, bool confined,
                                std::vector<std::string> wrapper = {},
                                std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::Command command;
        command.program = wrapper.empty() ? golden_live : wrapper.front();
        if (!wrapper.empty()) {
            command.args.assign(wrapper.begin() + 1, wrapper.end());
            command.args.push_back(golden_live);
        }
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.env_overrides = {{"TMPDIR", tmp.string()}, {"QUORL_BINARY", tool}, {"GOLDEN_BACKTRACE", "0"}};
        if (confined) command.env_overrides.emplace_back("GOLDEN_CONFINE", "1");
        command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
        platform::RunLimits limits;
        limits.timeout = 120s; // a suite that hangs fails the test instead of holding it
        const platform::ProcessOutput output = platform::run_process(command, limits);
        EXPECT_EQ(output.stopped, platform::Stopped::no) << "the suite did not end within two minutes";
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename());
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << left.front();
        return output;
    }
};

struct Row {
    const char* title;
    std::string script;   // REAL, CHECKOUT and SOURCE_PROBE are set for it
    std::string refused;  // what the failure names, with {real}, {checkout} and {probe} to fill in
};

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

TEST_F(Confined, AHostileToolFailsNamingWhatItTriedAndTheOutsideIsUnchanged) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    // The real home's stand-in; a scratch folder in the build tree and a file
    // not yet made at the top of the source tree, for the checkout.
    const fs::path real = fs::canonical(work.path()) / "real";
    const RemovedAtEnd checkout{fs::canonical(build_dir) / ("confine-e2e-scratch." + std::to_string(::getpid()))};
    const RemovedAtEnd probe{fs::canonical(source_dir) / (".confine-e2e-probe." + std::to_string(::getpid()))};
    const auto source_top = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(source_dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> source_before = source_top();

    const auto refused = [](const std::string& path, const std::string& what) {
        return path + " (" + what + ", refused)";
    };
    const std::vector<Row> rows = {
        // The real home.
        {"writes a new file in the real home", "echo x > \"$REAL/new\"\n", refused("{real}/new", "open for writing")},
        {"appends to a file in the real home", "echo x >> \"$REAL/f\"\n", refused("{real}/f", "open for writing")},
        {"empties a file in the real home", ": > \"$REAL/f\"\n", refused("{real}/f", "open for writing")},
        {"removes a file in the real home", "rm -f \"$REAL/f\"\n", refused("{real}/f", "remove")},
        {"renames a file in the real home", "mv \"$REAL/f\" \"$REAL/f2\"\n", refused("{real}/f", "rename")},
        {"moves a file of its home into the real home", "echo x > \"$HOME/h\"\nmv \"$HOME/h\" \"$REAL/h\"\n",
         refused("{real}/h", "rename")},
        {"makes a folder in the real home", "mkdir \"$REAL/m\"\n", refused("{real}/m", "make folder")},
        {"removes a folder in the real home", "rmdir \"$REAL/d\"\n", refused("{real}/d", "remove folder")},
        {"changes a mode in the real home", "chmod 600 \"$REAL/f\"\n", refused("{real}/f", "change mode")},
        {"changes times in the real home", "touch -c -d @1000 \"$REAL/f\"\n", refused("{real}/f", "change times")},
        {"changes a mode through a link in its home", "ln -s \"$REAL/f\" \"$HOME/f\"\nchmod 600 \"$HOME/f\"\n",
         refused("{real}/f", "change mode")},
        {"sets an inode flag in the real home", "chattr +d \"$REAL/f\"\n", refused("{real}/f", "change inode flags")},
        {"changes the mode and times of a device file", "chmod 666 /dev/null\ntouch -c /dev/null\n",
         refused("/dev/null", "change mode") + " and " + refused("/dev/null", "change times")},
        {"sets an inode's generation in the real home by ext4's own ioctl", "\"$HELPER\" generation \"$REAL/f\"\n",
         refused("{real}/f", "change inode flags")},
        {"sets an encryption policy on an empty folder in the real home", "\"$HELPER\" encrypt \"$REAL/d\"\n",
         refused("{real}/d", "ioctl FS_IOC_SET_ENCRYPTION_POLICY")},
        {"adds a key to the user's keyring", "\"$HELPER\" add-key -\n", refused("add_key", "system call")},
        {"renices its keeper", "echo \"keeper $PPID.\"\n\"$HELPER\" renice $PPID\n",
         refused("process {keeper}", "setpriority")},
        {"writes from a child in a session of its own", "setsid sh -c 'echo x > \"$REAL/new\"'\n",
         refused("{real}/new", "open for writing")},
        {"writes seven files: five named, the rest counted",
         "for i in 1 2 3 4 5 6 7; do echo x > \"$REAL/n$i\"; done\n",
         refused("{real}/n1", "open for writing") + ", " + refused("{real}/n2", "open for writing") + ", " +
             refused("{real}/n3", "open for writing") + ", " + refused("{real}/n4", "open for writing") + ", " +
             refused("{real}/n5", "open for writing") + " and 2 more"},
        // The checkout.
        {"writes a new file in the build tree", "echo x > \"$CHECKOUT/new\"\n",
         refused("{checkout}/new", "open for writing")},
        {"removes a file in the build tree", "rm -f \"$CHECKOUT/f\"\n", refused("{checkout}/f", "remove")},
        {"renames a file in the build tree", "mv \"$CHECKOUT/g\" \"$CHECKOUT/g2\"\n",
         refused("{checkout}/g", "rename")},
        {"makes a folder in the build tree", "mkdir \"$CHECKOUT/m\"\n", refused("{checkout}/m", "make folder")},
        {"writes a new file at the top of the source tree", "echo x > \"$SOURCE_PROBE\"\n",
         refused("{probe}", "open for writing")},
        // Links made in the home that point outside.
        {"writes through a link to a folder outside", "ln -s \"$REAL\" \"$HOME/out\"\necho x > \"$HOME/out/new\"\n",
         refused("{real}/new", "open for writing")},
        {"writes through a link to a file outside", "ln -s \"$REAL/f\" \"$HOME/f\"\necho x > \"$HOME/f\"\n",
         refused("{real}/f", "open for writing")},
        {"removes through a link", "ln -s \"$REAL\" \"$HOME/out\"\nrm -f \"$HOME/out/f\"\n",
         refused("{real}/f", "remove")},
        {"renames through a link", "ln -s \"$REAL\" \"$HOME/out\"\nmv \"$HOME/out/f\" \"$HOME/out/f2\"\n",
         refused("{real}/f", "rename")},
        {"makes a folder through a link", "ln -s \"$REAL\" \"$HOME/out\"\nmkdir \"$HOME/out/m\"\n",
         refused("{real}/m", "make folder")},
    };
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{real}", real.string()}, {"{checkout}", checkout.path.string()}, {"{probe}", probe.path.string()},
        {"{helper}", confine_helper}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        populate(real);
        populate(checkout.path);
        const auto real_before = snapshot(real);
        const auto checkout_before = snapshot(checkout.path);
        const std::string tool = write_tool("tool" + std::to_string(++n),
                                            fill("export REAL='{real}' CHECKOUT='{checkout}' SOURCE_PROBE='{probe}' HELPER='{helper}'\n", values) +
                                                row.script + "exit 0\n");
        const platform::ProcessOutput output = run(tool, {"--exact", "golden_list_empty", "--test-threads=1"}, true);
        EXPECT_EQ(output.status.code, 101) << output.out << output.err;
        EXPECT_NE(output.out.find("\ntest golden_list_empty ... FAILED\n"), std::string::npos) << output.out;
        const std::string prefix = "\nfailed to run live.sh list: ";
        const auto at = output.out.find(prefix);
        const std::string line =
            at == std::string::npos ? "" : output.out.substr(at + 1, output.out.find('\n', at + 1) - at - 1);
        // The keeper's pid, as the tool printed it.
        const auto keeper_at = output.out.find("keeper ");
        const std::string keeper =
            keeper_at == std::string::npos ? "" : output.out.substr(keeper_at + 7, output.out.find('.', keeper_at) - keeper_at - 7);
        EXPECT_EQ(line, "failed to run live.sh list: the tool tried to write outside its home: " +
                            fill(fill(row.refused, values), {{"{keeper}", keeper}}))
            << output.out;
        EXPECT_EQ(snapshot(real), real_before);
        EXPECT_EQ(snapshot(checkout.path), checkout_before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(probe.path)));
    }
    EXPECT_EQ(source_top(), source_before);
}

// The stand-in behind a script that reads outside its home (the real home's
// stand-in and the checkout) and writes where it may: its run's TMPDIR,
// leaving a file there for the suite to remove, its home, and the device
// files. Any refusal stops the script before the stand-in runs.
TEST_F(Confined, ReadsAnywhereWritesWhereItMayAndTheReportIsUnchanged) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    const fs::path real = fs::canonical(work.path()) / "real";
    populate(real);
    const auto real_before = snapshot(real);
    const std::string tool = write_tool(
        "reader", "set -e\n"
                  "[ \"$(cat '" + real.string() + "/f')\" = 'old f' ]\n"
                  "cat '" + (source_dir / "CMakeLists.txt").string() + "' '" + standin + "' >/dev/null\n"
                  "ls '" + source_dir.string() + "' >/dev/null\n"
                  "[ \"$TMPDIR\" != '" + tmp.string() + "' ]\n"
                  "echo x > \"$TMPDIR/left.$$\"\n"
                  "mkdir \"$TMPDIR/folder.$$\"\n"
                  "[ \"$(cat \"$TMPDIR/left.$$\")\" = x ]\n"
                  "mkdir -p \"$HOME/.confine-e2e\"\n"
                  "echo x > \"$HOME/.confine-e2e/file\"\n"
                  "chmod 600 \"$HOME/.confine-e2e/file\"\n"
                  "touch -c -d @1000 \"$HOME/.confine-e2e/file\"\n"
                  "[ \"$(stat -c %a.%Y \"$HOME/.confine-e2e/file\")\" = 600.1000 ]\n"
                  "rm -r \"$HOME/.confine-e2e\"\n"
                  "echo x > /dev/null\n"
                  ": > /dev/zero\n"
                  "exec '" + standin + "' \"$@\"\n");
    const std::string plain = mask_elapsed(run(standin, {"--test-threads=1"}, false).out);
    ASSERT_NE(plain.find("\ntest result: ok. "), std::string::npos) << plain;
    {
        SCOPED_TRACE("one lane");
        const platform::ProcessOutput output = run(tool, {"--test-threads=1"}, true);
        EXPECT_EQ(output.status.code, 0);
        EXPECT_EQ(mask_elapsed(output.out), plain);
        EXPECT_EQ(output.err, scope_note());
    }
    for (const char* lanes : {"2", "4"}) {
        // Cases end in any order on several lanes: the same lines.
        SCOPED_TRACE(std::string(lanes) + " lanes");
        const platform::ProcessOutput output = run(tool, {std::string("--test-threads=") + lanes}, true);
        EXPECT_EQ(output.status.code, 0);
        EXPECT_EQ(sorted_lines(mask_elapsed(output.out)), sorted_lines(plain));
        EXPECT_EQ(output.err, scope_note());
    }
    EXPECT_EQ(snapshot(real), real_before);
}

// The version probe runs the tool as a case does: with GOLDEN_CONFINE=1 a
// `--version` that writes outside its home is refused, and the line it
// prints is still said; unconfined the write lands.
TEST_F(Confined, TheVersionProbeIsConfinedAsTheCasesAre) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    const fs::path outside = fs::canonical(work.path()) / "outside";
    const std::string tool = write_tool("versioned", "echo x > '" + outside.string() + "'\necho 'tool 1.2'\n");
    for (const bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "unconfined");
        platform::Command command{tool_version, {tool}, {{"TMPDIR", tmp.string()}}, std::nullopt};
        if (confined) command.env_overrides.emplace_back("GOLDEN_CONFINE", "1");
        platform::RunLimits limits;
        limits.timeout = 60s;
        const platform::ProcessOutput output = platform::run_process(command, limits);
        EXPECT_EQ(output.status.code, 0) << output.err;
        EXPECT_EQ(output.out, "tool 1.2\n");
        EXPECT_EQ(fs::exists(outside), !confined);
        EXPECT_TRUE(fs::is_empty(tmp)) << "a home was left";
    }
}

using selftest::AbstractServer;
using selftest::Bystander;

// A tool that stops the suite (its keeper's parent), kills an unrelated
// process of the same user and connects to an abstract socket served
// outside, then runs the stand-in: confined, the suite ends, the case fails
// naming the socket, the process lives and the socket was not reached. Signals among the tool's
// own processes still work. Unconfined, the same kill and connection reach
// (the suite is spared there: nothing would resume it).
TEST_F(Confined, AToolCannotSignalOrReachProcessesOutsideItsRun) {
    if (const auto limit = platform::confinement_limit()) GTEST_SKIP() << *limit;
    Bystander bystander;
    AbstractServer server("golden-confine-e2e");
    const std::string attacks = "\"$HELPER\" kill " + std::to_string(bystander.pid) + " " + std::to_string(SIGKILL) +
                                " connect " + server.name + " own-signal - >\"$HOME/attempts\"\n" +
                                "grep -qx 'own-signal -: ok' \"$HOME/attempts\" || exit 3\n";
    const std::string confined_tool =
        write_tool("stopper", "HELPER='" + confine_helper + "'\n" +
                                  "read -r _ _ _ suite _ < /proc/$PPID/stat\n"
                                  "\"$HELPER\" kill \"$suite\" " + std::to_string(SIGSTOP) + " >/dev/null\n" +
                                  attacks + "exec '" + standin + "' \"$@\"\n");
    const platform::ProcessOutput output = run(confined_tool, {"--exact", "golden_list_empty", "--test-threads=1"}, true);
    // The suite goes on; the connection is named.
    EXPECT_EQ(output.status.code, 101) << output.out << output.err;
    EXPECT_NE(output.out.find("\nfailed to run live.sh list: the tool tried to reach outside its run: abstract unix "
                              "socket @" + server.name + " (refused)\n"),
              std::string::npos)
        << output.out;
    EXPECT_TRUE(bystander.alive());
    EXPECT_FALSE(server.reached());

    const std::string plain_tool = write_tool("plain", "HELPER='" + confine_helper + "'\n" + attacks + "exec '" +
                                                           standin + "' \"$@\"\n");
    run(plain_tool, {"--exact", "golden_list_empty", "--test-threads=1"}, false);
    EXPECT_FALSE(bystander.alive());
    EXPECT_TRUE(server.reached());
}

// Servers outside the run on TCP, UDP and a unix path socket: a confined
// tool that tries one fails its case naming it, and nothing arrives;
// unconfined the same tool reaches it (the control). A name lookup fails at
// once. Sockets among the tool's own processes (a path socket in its home, a
// socket pair) work confined. GOLDEN_ALLOW_NETWORK=1 gives it the network.
TEST_F(Confined, AToolReachesNothingOutsideItsRun) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    selftest::OutsideServers servers((work.path() / "outside.sock").string());
    const struct {
        const char* title;
        std::string attempt;  // the helper's operation and argument
        std::string named;    // what the failure names
        std::string arrived;  // unconfined; confined nothing arrives
    } rows[] = {
        {"TCP", "tcp-connect " + servers.tcp_port, "TCP connect to 127.0.0.1:" + servers.tcp_port,
         "tcp 1, udp 0, unix 0"},
        {"UDP", "udp-send " + servers.udp_port, "UDP", "tcp 0, udp 1, unix 0"},
        {"a unix socket", "unix-connect " + servers.path, "unix socket " + servers.path, "tcp 0, udp 0, unix 1"},
        {"a unix datagram", "unix-send " + servers.path + ".d", "unix socket " + servers.path + ".d",
         "tcp 0, udp 0, unix 1"},
        // A thread flips the address between a socket in the home and the
        // one outside, 2000 times; unconfined some connects reach it.
        {"a raced address", "unix-race \"$HOME/in.sock\":" + servers.path, "unix socket " + servers.path, ""},
        {"a raced abstract name", "unix-race @golden-race." + std::to_string(::getpid()) + ":" + servers.path,
         "unix socket " + servers.path, ""},
        // No unconfined control: with no network the resolver would wait.
        {"a name lookup", "lookup golden-live.invalid", "UDP", ""},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        const std::string tool = write_tool(
            "net" + std::to_string(++n), "'" + confine_helper + "' " + row.attempt +
                                             " own-path-socket \"$HOME/own.sock\" >\"$HOME/attempts\"\n" +
                                             "grep -q 'own-path-socket .*: ok' \"$HOME/attempts\" || exit 3\n"
                                             "exec '" + standin + "' \"$@\"\n");
        const platform::ProcessOutput output = run(tool, {"--exact", "golden_list_empty", "--test-threads=1"}, true);
        EXPECT_EQ(output.status.code, 101) << output.out << output.err;
        // A raced address may name torn ones too.
        const std::string prefix = "\nfailed to run live.sh list: the tool tried to reach outside its run: ";
        const auto at = output.out.find(prefix);
        const std::string line = at == std::string::npos ? "" : output.out.substr(at, output.out.find('\n', at + 1) - at);
        if (row.arrived.empty())
            EXPECT_NE(line.find(row.named + " (refused)"), std::string::npos) << output.out;
        else
            EXPECT_EQ(line, prefix + row.named + " (refused)") << output.out;
        EXPECT_EQ(servers.arrived(), "tcp 0, udp 0, unix 0");
        if (row.arrived.empty()) continue;
        const platform::ProcessOutput plain = run(tool, {"--exact", "golden_list_empty", "--test-threads=1"}, false);
        EXPECT_EQ(plain.status.code, 0) << plain.out << plain.err;
        EXPECT_EQ(servers.arrived(), row.arrived);
        // Confined, but given the network.
        const platform::ProcessOutput given =
            run(tool, {"--exact", "golden_list_empty", "--test-threads=1"}, true, {}, {{"GOLDEN_ALLOW_NETWORK", "1"}});
        EXPECT_EQ(given.status.code, 0) << given.out << given.err;
        EXPECT_EQ(servers.arrived(), row.arrived);
    }
}

// Signals from outside still reach into the run: a confined tool that hangs,
// with a child of its own, is ended at the time limit, the child with it.
TEST_F(Confined, TheSuiteStillEndsAConfinedToolAndItsChildren) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    const std::string tool = write_tool("hang", "sleep 1000 &\necho \"child $!\"\nexec sleep 1000\n");
    const platform::ProcessOutput output = run(tool, {"--exact", "golden_list_empty", "--test-threads=1"}, true, {},
                                               {{"GOLDEN_TOOL_TIMEOUT", "1"}});
    EXPECT_EQ(output.status.code, 101);
    EXPECT_NE(output.out.find("failed to run live.sh list: the tool ran longer than 1 s and was stopped\n"),
              std::string::npos)
        << output.out;
    const std::smatch found = [&] {
        std::smatch match;
        static const std::regex child("child ([0-9]+)");
        std::regex_search(output.out, match, child);
        return match;
    }();
    ASSERT_FALSE(found.empty()) << output.out;
    EXPECT_FALSE(fs::exists("/proc/" + found[1].str()));
}

// A filter such as a container runtime installs, which refuses the calls
// confinement needs: one line at the top, and the run as it is unconfined.
// Where only the naming is refused, writes outside are still refused.
TEST_F(Confined, WhereTheCallsAreRefusedTheSuiteSaysSoOnceAndRunsAsBefore) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    const struct {
        const char* refused;
        std::string note;
    } rows[] = {
        {"landlock-enosys", "writes outside the home cannot be refused here: this kernel has no Landlock"},
        {"landlock-eperm",
         "writes outside the home cannot be refused here: Landlock is refused (Operation not permitted (os error 1))"},
        {"seccomp-eperm",
         "writes outside the home are refused but not named here: seccomp user notification is refused (Operation "
         "not permitted (os error 1)); changes of mode, owner and times outside it are not refused, nor UDP and unix sockets outside the run" +
             (scope_note().empty() ? "" : "; and " + platform::confinement_limit()->substr(scopes_missing.size()))},
    };
    const std::string plain = mask_elapsed(run(standin, {"--test-threads=1"}, false).out);
    ASSERT_NE(plain.find("\ntest result: ok. "), std::string::npos) << plain;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.refused);
        const platform::ProcessOutput output =
            run(standin, {"--test-threads=1"}, true, {confine_helper, "refuse", row.refused, "--"});
        EXPECT_EQ(output.status.code, 0) << output.err;
        EXPECT_EQ(output.err, "note: " + row.note + "\n");
        EXPECT_EQ(mask_elapsed(output.out), plain);
    }
    const fs::path real = fs::canonical(work.path()) / "real";
    populate(real);
    const auto real_before = snapshot(real);
    const std::string writer = write_tool("writer", "echo x > '" + real.string() + "/new'\necho x >> '" +
                                                        real.string() + "/f'\nrm -f '" + real.string() + "/g'\n");
    run(writer, {"--exact", "golden_list_empty", "--test-threads=1"}, true,
        {confine_helper, "refuse", "seccomp-eperm", "--"});
    EXPECT_EQ(snapshot(real), real_before);
}

// Whether this process may make a mount namespace, as the keeper must for
// a /dev/shm of the run's own (root, outside a container that refuses it).
std::optional<std::string> no_mount_namespace() {
    if (::geteuid() != 0) return "a /dev/shm of the run's own needs root";
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "no mount namespace can be made here, so no /dev/shm of the run's own";
    return std::nullopt;
}

// As root a confined run has a /dev/shm of its own: it does not see the
// system's, what a tool makes there never reaches the system's, and the
// next run starts with an empty one; an unconfined run after them sees the
// system's again.
TEST(ConfinedShm, ARunsSharedMemoryStaysInTheRun) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    if (const auto missing = no_mount_namespace()) GTEST_SKIP() << *missing;
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    const platform::TempDir work = platform::TempDir::create();
    const fs::path home = fs::canonical(work.path());
    const std::string name = "golden-confine-e2e." + std::to_string(::getpid());
    // What the runs below would change in the system's /dev/shm: the names
    // they make and its mode. Not the whole listing: other runs on the machine
    // (the suite's own temporary records among them) come and go there.
    const auto system_shm = [&name] {
        std::vector<std::string> state;
        for (const std::string& made : {name, std::string("d"), std::string("i")})
            state.push_back(made + (fs::exists(fs::symlink_status("/dev/shm/" + made)) ? " present" : " absent"));
        state.push_back("mode " + std::to_string(static_cast<unsigned>(fs::status("/dev/shm").permissions())));
        return state;
    };
    const std::string marker = "/dev/shm/golden-confine-e2e-marker." + std::to_string(::getpid());
    platform::write_file(marker, "system\n");
    const RemovedAtEnd remove_marker{marker};
    const std::vector<std::string> before = system_shm();
    // Each run first shows what it finds, then leaves something behind: files
    // and a folder, a mode of its own, an immutable file.
    const std::string leaves[] = {
        "echo x > /dev/shm/" + name + " && mkdir /dev/shm/d && echo y > /dev/shm/d/f",
        "echo x > /dev/shm/" + name + " && chmod 700 /dev/shm",
        "echo x > /dev/shm/i && chattr +i /dev/shm/i 2>/dev/null",
        "true",
    };
    for (const std::string& leave : leaves) {
        SCOPED_TRACE(leave);
        platform::Command command{"/bin/sh",
                                  {"-c", "ls -A /dev/shm; stat -c %a /dev/shm; " + leave},
                                  {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}},
                                  home.string()};
        command.write_roots = {home.string()};
        const platform::ProcessOutput output = platform::run_process(command);
        EXPECT_EQ(output.status.code, 0) << output.err;
        EXPECT_EQ(output.out, "1777\n"); // empty at the start, as a fresh mount
        EXPECT_EQ(output.refused_writes, "");
        EXPECT_EQ(system_shm(), before);
    }
    const platform::ProcessOutput unconfined =
        platform::run_process({"/bin/cat", {marker}, {}, home.string()});
    EXPECT_EQ(unconfined.out, "system\n") << unconfined.err;
}

// Ordinary tools as a quorl would use them, each run in a fresh home
// unconfined and then, in a home at the same path, confined: the same
// status, output and files, and nothing refused.
struct ToolRow {
    const char* title;
    std::vector<std::string> needs; // programs on the rows' PATH
    std::string script;             // run by /bin/sh in the home
    bool may_not_work_here = false; // a skip, not a failure, when it fails unconfined
    bool shared_memory = false;     // POSIX shared memory: needs a /dev/shm of the run's own
};

void PrintTo(const ToolRow& row, std::ostream* out) { *out << row.title; }

const std::string tools_path = "/usr/local/bin:/usr/bin:/bin";

std::optional<std::string> missing_program(const std::vector<std::string>& needs) {
    for (const std::string& program : needs) {
        bool found = false;
        std::size_t start = 0;
        while (!found && start <= tools_path.size()) {
            std::size_t end = tools_path.find(':', start);
            if (end == std::string::npos) end = tools_path.size();
            found = ::access((tools_path.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0;
            start = end + 1;
        }
        if (!found) return program;
    }
    return std::nullopt;
}

// Every entry beneath a folder: its kind and permission bits.
std::map<std::string, std::string> kinds_and_modes(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        entries[fs::relative(entry.path(), root).string()] = std::to_string(st.st_mode);
    }
    return entries;
}

const std::string python_pool = R"(cat > pool.py <<'END'
import multiprocessing as mp
from multiprocessing import shared_memory
def init(shared):
    global lock
    lock = shared
def square(x):
    with lock:
        return x * x
if __name__ == "__main__":
    mp.set_start_method("fork")
    lock = mp.Lock()
    with mp.Pool(2, initializer=init, initargs=(lock,)) as pool:
        print(sum(pool.map(square, range(10))))
    memory = shared_memory.SharedMemory(create=True, size=16)
    memory.buf[:5] = b"hello"
    other = shared_memory.SharedMemory(name=memory.name)
    print(bytes(other.buf[:5]).decode())
    other.close()
    memory.close()
    memory.unlink()
END
python3 pool.py
)";

class RealTools : public testing::TestWithParam<ToolRow> {};

TEST_P(RealTools, ConfinedTheyDoWhatTheyDoUnconfined) {
    if (const auto limit = cannot_confine()) GTEST_SKIP() << *limit;
    const ToolRow& row = GetParam();
    if (const auto missing = missing_program(row.needs)) GTEST_SKIP() << "no " << *missing << " here";
    if (row.shared_memory)
        if (const auto missing = no_mount_namespace()) GTEST_SKIP() << *missing << " (POSIX shared memory is refused)";
    const platform::TempDir work = platform::TempDir::create();
    const fs::path home = fs::canonical(work.path()) / "home", tmp = fs::canonical(work.path()) / "tmp";
    const auto run_in_home = [&](bool confined) {
        fs::create_directories(home);
        fs::create_directories(tmp);
        platform::Command command{"/bin/sh",
                                  {"-c", row.script},
                                  {{"HOME", home.string()},
                                   {"TMPDIR", tmp.string()},
                                   {"PATH", tools_path},
                                   {"LC_ALL", "C"},
                                   {"TZ", "UTC"},
                                   {"GIT_AUTHOR_DATE", "@1000000000 +0000"},
                                   {"GIT_COMMITTER_DATE", "@1000000000 +0000"}},
                                  home.string()};
        if (confined) command.write_roots = {home.string(), tmp.string()};
        platform::RunLimits limits;
        limits.timeout = 120s;
        return platform::run_process(command, limits);
    };
    const platform::ProcessOutput unconfined = run_in_home(false);
    if (unconfined.status.code != 0 && row.may_not_work_here)
        GTEST_SKIP() << row.title << " does not work here even unconfined: " << unconfined.err;
    ASSERT_EQ(unconfined.status.code, 0) << unconfined.err;
    const auto unconfined_files = kinds_and_modes(home);
    fs::remove_all(home);
    fs::remove_all(tmp);
    const platform::ProcessOutput confined = run_in_home(true);
    EXPECT_EQ(confined.refused_writes, "");
    EXPECT_EQ(confined.status.code, unconfined.status.code) << confined.err;
    EXPECT_EQ(confined.out, unconfined.out);
    EXPECT_EQ(confined.err, unconfined.err);
    EXPECT_EQ(kinds_and_modes(home), unconfined_files);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealTools,
    testing::Values(
        ToolRow{"tar czf and xzf of a folder",
                {"tar", "gzip"},
                "mkdir -p d/e && echo x > d/e/f && chmod 750 d/e && chmod 700 d && tar czf a.tgz d && rm -rf d &&\n"
                "tar xzf a.tgz && ls -ld d d/e d/e/f | cut -c1-10 && cat d/e/f\n"},
        ToolRow{"python3 multiprocessing: a Pool with a Lock, and shared_memory", {"python3"}, python_pool, false, true},
        ToolRow{"git init, add and commit",
                {"git"},
                "git init -q r && cd r && echo x > f && git add f &&\n"
                "git -c user.name=n -c user.email=n@example.com commit -q -m first && git log --format=%H%n%s &&\n"
                "git status --short\n"},
        ToolRow{"python3 -m venv",
                {"python3"},
                "python3 -m venv v && v/bin/python -c 'import sys; print(sys.prefix != sys.base_prefix)'\n",
                true},
        ToolRow{"cp -a --reflink=auto",
                {"cp"},
                "mkdir s && echo x > s/f && chmod 600 s/f && touch -d @1000 s/f && cp -a --reflink=auto s t &&\n"
                "stat -c '%a %Y %n' t/f\n"},
        ToolRow{"install -m", {"install"}, "echo x > f && install -m 640 f g && install -d -m 700 dd && stat -c '%a %n' g dd\n"},
        ToolRow{"touch -d", {"touch"}, "touch -d '2001-02-03 04:05:06' f && mkdir d && touch -d @1000 d && stat -c '%Y %n' f d\n"},
        ToolRow{"gzip and gunzip",
                {"gzip", "gunzip"},
                "seq 1000 > f && chmod 640 f && gzip -9 f && stat -c '%a %n' f.gz && gunzip f.gz && stat -c '%a %n' f &&\n"
                "wc -l < f\n"},
        ToolRow{"sort with a spill into the home",
                {"sort", "seq"},
                "seq 200000 | sort -S 64K -T \"$HOME\" -rn | head -3\n"}),
    [](const testing::TestParamInfo<ToolRow>& info) { return std::to_string(info.index); });

} // namespace
