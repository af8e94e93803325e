// The built suite against a tool that shapes its home to resist removal: it
// runs as an ordinary user (the suite too, as the user of the tool it tests),
// takes away its own permissions, nests directories deeper than the suite's
// descriptor or stack limits allow a naive walk, and links files from outside
// into the home. Each run must pass its case, leave its private TMPDIR empty
// and leave the outside file exactly as it was. The case is one that reads no
// golden file, and both programs run from copies in the test's own directory:
// the ordinary user may not be able to reach the build tree (a clone in a
// private directory).
#include "selftest/common/case_names.h"
#include "selftest/common/case_source.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "suite/fixtures/fixtures.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string fake_tool = FAKE_QUORL;
constexpr const char* case_name = "golden_unknown_cmd";

std::string passed_report(std::string_view name) {
    return "\nrunning 1 test\ntest " + std::string(name) +
           " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; " +
           std::to_string(selftest::case_names.size() - 1) + " filtered out; finished in <T>\n\n";
}

std::string mask_elapsed(const std::string& report) {
    static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
    return std::regex_replace(report, elapsed, "finished in <T>");
}

struct Row {
    std::string title;
    std::vector<std::string> shape; // fake-tool directives run before the case's output
    std::vector<std::string> limits; // prlimit options for the suite's process
};

class RemovalEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() == 0) {
            // As root every permission check passes: the suite and its tool
            // run as a spare ordinary user instead.
            const passwd* user = ::getpwnam("nobody");
            if (user == nullptr || !fs::exists("/usr/bin/setpriv"))
                GTEST_SKIP() << "running as root without setpriv or the user nobody: "
                                "no ordinary user to run the tool as";
            uid_ = user->pw_uid;
            gid_ = user->pw_gid;
            prefix_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                       "--clear-groups", "--"};
            // The user only passes through the test's directory to its own.
            fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            const fs::path bin = work_.path() / "bin";
            platform::create_directories(bin);
            fs::permissions(bin, fs::perms::owner_all | fs::perms::others_exec);
            suite_program_ = (bin / "golden_live").string();
            tool_program_ = (bin / "fake_quorl").string();
            fs::copy_file(golden_live, suite_program_);
            fs::copy_file(fake_tool, tool_program_);
            for (const std::string& program : {suite_program_, tool_program_})
                fs::permissions(program, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
        }
        if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is needed to limit the suite's process";
    }

    fs::path owned_directory(const std::string& name) {
        const fs::path dir = work_.path() / name;
        platform::create_directories(dir);
        chown_to_user(dir);
        return dir;
    }

    void chown_to_user(const fs::path& path) {
        if (uid_) {
            ASSERT_EQ(::chown(path.c_str(), *uid_, gid_), 0) << path;
        }
    }

    std::optional<uid_t> uid_;
    gid_t gid_ = 0;
    std::string suite_program_ = golden_live;
    std::string tool_program_ = fake_tool;
    std::vector<std::string> prefix_;
    platform::TempDir work_ = work_directory();

    // On a memory file system where there is one: tens of thousands of
    // directories made and removed on a slow disk take minutes.
    static platform::TempDir work_directory() {
        std::error_code error;
        if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK | X_OK) == 0)
            return platform::TempDir::create_in("/dev/shm");
        return platform::TempDir::create();
    }
};

TEST_F(RemovalEndToEnd, HomesShapedAgainstRemovalAreRemovedAndNothingOutsideChanges) {
    const fs::path outside = work_.path() / "outside.txt";
    const std::string outside_text = "outside the home\n";
    const std::string o = outside.string();
    const std::vector<Row> rows = {
        {"home 000 over a closed subdirectory",
         {"mkdir home a/b", "write home a/b/f x", "chmod home a/b 000", "chmod home . 000"},
         {}},
        {"home 0500", {"write home f x", "chmod home . 0500"}, {}},
        {"home 0100", {"write home f x", "chmod home . 0100"}, {}},
        {"hard and symbolic links to a file outside, in closed directories",
         {"mkdir home a", "link home a/hard " + o, "symlink home a/soft " + o, "link home hard " + o,
          "symlink home soft " + o, "chmod home a 000", "chmod home . 0100"},
         {}},
        {"1,100 levels under a limit of 256 descriptors",
         {"nest home deep 1100", "chmod home . 0500"},
         {"--nofile=256"}},
#ifndef __SANITIZE_THREAD__
        // ThreadSanitizer's runtime alone needs more than 512 KiB of stack on
        // the suite's threads; the other builds run this row.
        {"60,000 levels on a 512 KiB stack", {"nest home deep 60000"}, {"--stack=524288"}},
#endif
    };
    const fs::path cwd = owned_directory("cwd");
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        ++n;
        platform::write_file(outside, outside_text);
        chown_to_user(outside);
        fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                        fs::perm_options::replace);
        const fs::path tmp = owned_directory("tmp" + std::to_string(n));
        const fs::path script = work_.path() / ("script" + std::to_string(n));
        std::string text = "[foobar]\n";
        for (const std::string& line : row.shape) text += line + "\n";
        text += "err error: unrecognized subcommand 'foobar'\\n\nexit 2\n";
        platform::write_file(script, text);
        fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                        fs::perm_options::replace);

        platform::Command command;
        command.program = "/usr/bin/prlimit";
        command.args = row.limits;
        command.args.insert(command.args.end(), prefix_.begin(), prefix_.end());
        command.args.insert(command.args.end(), {suite_program_, "--exact", case_name, "--test-threads=1"});
        command.env_overrides = {{"TMPDIR", tmp.string()},
                                 {"QUORL_BINARY", tool_program_},
                                 {"FAKE_QUORL_SCRIPT", script.string()},
                                 {"GOLDEN_BACKTRACE", "0"}};
        command.working_dir = cwd.string();
        const platform::ProcessOutput output = platform::run_process(command);

        EXPECT_EQ(mask_elapsed(output.out), passed_report(case_name)) << output.err;
        EXPECT_EQ(output.status.code, 0) << "signal " << output.status.signal;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << left.front();
        struct stat st;
        ASSERT_EQ(::stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(platform::read_file(outside), outside_text);
        // Whatever a failed run left is cleared as root, so the next row starts clean.
        platform::remove_tree(tmp);
    }
}


// A tool (run as root, as CI runs) bind-mounts a folder from outside into its
// home. The suite runs in a private mount namespace of its own (unshare -m),
// so the mount is never seen outside the test and ends with the suite. The
// folder outside keeps its files; the home stays, and the case's failure
// says why: a passing case fails at the line that made the home, a failing
// one gets a note after its notice.
TEST(RemovalMounts, AMountInTheHomeIsLeftAndTheCaseSaysSo) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
    {
        platform::Command probe;
        probe.program = "/usr/bin/unshare";
        probe.args = {"-m", "--propagation", "private", "true"};
        if (platform::run_process(probe).status.code != 0) GTEST_SKIP() << "no private mount namespace here";
    }
    struct Row {
        const char* title;
        int tool_exit;
        std::string report; // <HOME> for the home's path, <AT> for the sandbox_home line
    };
    const std::string head = "\nrunning 1 test\ntest golden_unknown_cmd ... FAILED\n\nfailures:\n\n"
                             "---- golden_unknown_cmd stdout ----\n\nthread 'golden_unknown_cmd' (2) failed at ";
    const std::string note = "the home <HOME> was left in place: <HOME>/mnt is a mount (another file system, or a "
                             "folder bound in from elsewhere), and nothing is removed through one; unmount it, "
                             "then remove the home";
    const std::string hint = "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";
    const std::string tail = "\n\nfailures:\n    golden_unknown_cmd\n\ntest result: FAILED. 0 passed; 1 failed; "
                             "0 ignored; 0 measured; " +
                             std::to_string(selftest::case_names.size() - 1) + " filtered out; finished in <T>\n\n";
    const Row rows[] = {
        {"the case passes its checks", 2, head + "<AT>:\n" + note + "\n" + hint + tail},
        {"the case fails", 3,
         head + "<EXIT>:\nassertion `left == right` failed: unknown subcommand should exit 2 (the argument "
                "parser's status for a usage error)\n  left: 3\n right: 2\n" +
             hint + "note: " + note + "\n" + tail},
    };
    platform::TempDir work = platform::TempDir::create();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const fs::path tmp = work.path() / "tmp";
        const fs::path outside = work.path() / "outside";
        platform::create_directories(tmp);
        platform::create_directories(outside / "sub");
        platform::write_file(outside / "kept", "kept");
        platform::write_file(outside / "sub" / "kept", "kept");
        const fs::path script = work.path() / "script";
        platform::write_file(script, "[foobar]\nmkdir home mnt\nbind home mnt " + outside.string() +
                                         "\nerr error: unrecognized subcommand 'foobar'\\n\nexit " +
                                         std::to_string(row.tool_exit) + "\n");
        platform::Command command;
        command.program = "/usr/bin/unshare";
        command.args = {"-m", "--propagation", "private", golden_live, "--exact", case_name};
        command.env_overrides = {{"TMPDIR", tmp.string()},
                                 {"QUORL_BINARY", fake_tool},
                                 {"FAKE_QUORL_SCRIPT", script.string()},
                                 {"GOLDEN_BACKTRACE", "0"}};
        const platform::ProcessOutput output = platform::run_process(command);

        // The home, and the run's owner record that keeps it for the next run.
        std::vector<std::string> left, records;
        for (const auto& entry : fs::directory_iterator(tmp))
            (entry.path().filename().string().starts_with(".golden_live-") ? records : left).push_back(entry.path().string());
        ASSERT_EQ(left.size(), 1u) << output.out << output.err;
        EXPECT_EQ(records.size(), 1u);
        // Source positions by line and column: the file's path depends on
        // where the build ran.
        const auto position = [](std::string_view anchor) {
            const std::string at = selftest::location(case_name, anchor);
            return "<FILE>" + at.substr(at.find(".cpp:") + 4);
        };
        std::string expected = row.report;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"<HOME>", left.front()},
                                       {"<AT>", position("sandbox_home(")},
                                       {"<EXIT>", position("expect_exit(")}}) {
            for (std::size_t at; (at = expected.find(from)) != std::string::npos;) expected.replace(at, from.size(), to);
        }
        const std::string actual = std::regex_replace(mask_elapsed(output.out),
                                                      std::regex("failed at [^\n]*golden_live\\.cpp"),
                                                      "failed at <FILE>");
        EXPECT_EQ(actual, expected) << output.err;
        EXPECT_EQ(output.status.code, 101);
        EXPECT_EQ(platform::read_file(outside / "kept"), "kept");
        EXPECT_EQ(platform::read_file(outside / "sub" / "kept"), "kept");
        // The namespace ended with the suite, and the mount with it.
        platform::remove_tree(work.path() / "tmp");
        platform::remove_tree(outside);
    }
}

// A home that removal cannot take away fails its case, and the run's owner
// record keeps it, so that the next run in the same TMPDIR removes it once
// whatever held it is gone: a file bound in from elsewhere (in a mount
// namespace of the suite's own), and an immutable file.
TEST(RemovalLeftovers, AHomeThatCannotGoFailsItsCaseAndTheNextRunRemovesIt) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/chattr"))
        GTEST_SKIP() << "needs root, unshare and chattr";
    {
        platform::Command probe;
        probe.program = "/usr/bin/unshare";
        probe.args = {"-m", "--propagation", "private", "true"};
        if (platform::run_process(probe).status.code != 0) GTEST_SKIP() << "no private mount namespace here";
    }
    struct Row {
        const char* title;
        std::string shape; // <OUTSIDE> for a file outside the home
    };
    const Row rows[] = {
        {"a file bound in from elsewhere", "write home f x\nbind home f <OUTSIDE>\n"},
        {"an immutable file", "mkdir home sub\nwrite home sub/f x\nimmutable home sub/f\n"},
    };
    const std::string head = "\nrunning 1 test\ntest golden_unknown_cmd ... FAILED\n\nfailures:\n\n"
                             "---- golden_unknown_cmd stdout ----\n\nthread 'golden_unknown_cmd' (2) failed at ";
    const std::string hint = "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n";
    const std::string tail = "\n\nfailures:\n    golden_unknown_cmd\n\ntest result: FAILED. 0 passed; 1 failed; "
                             "0 ignored; 0 measured; " +
                             std::to_string(selftest::case_names.size() - 1) + " filtered out; finished in <T>\n\n";
    platform::TempDir work = platform::TempDir::create();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const fs::path tmp = work.path() / ("tmp" + std::to_string(&row - rows));
        const fs::path outside = work.path() / "outside";
        platform::create_directories(tmp);
        platform::write_file(outside, "kept");
        const fs::path script = work.path() / "script";
        std::string shape = row.shape;
        if (const auto at = shape.find("<OUTSIDE>"); at != std::string::npos) shape.replace(at, 9, outside.string());
        const std::string case_output = "err error: unrecognized subcommand 'foobar'\\n\nexit 2\n";
        const auto suite_run = [&](bool in_namespace, const std::string& shape) {
            platform::write_file(script, "[foobar]\n" + shape + case_output);
            platform::Command command;
            command.program = in_namespace ? "/usr/bin/unshare" : golden_live;
            command.args = {"--exact", case_name};
            if (in_namespace) command.args.insert(command.args.begin(), {"-m", "--propagation", "private", golden_live});
            command.env_overrides = {{"TMPDIR", tmp.string()},
                                     {"QUORL_BINARY", fake_tool},
                                     {"FAKE_QUORL_SCRIPT", script.string()},
                                     {"GOLDEN_BACKTRACE", "0"}};
            return platform::run_process(command);
        };
        const platform::ProcessOutput first = suite_run(true, shape);
        if (first.out.find("fake_quorl: immutable") != std::string::npos)
            GTEST_SKIP() << "the file system of " << tmp << " has no immutable flag";
        std::string home, record;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            const std::string name = entry.path().filename().string();
            (name.starts_with(".golden_live-") ? record : home) = entry.path().string();
        }
        ASSERT_FALSE(home.empty()) << first.out << first.err;
        EXPECT_FALSE(record.empty()) << "the run's owner record keeps the home";
        const std::string left = row.shape.find("sub/") != std::string::npos ? home + "/sub/f" : home + "/f";
        const std::string at = selftest::location(case_name, "sandbox_home(");
        const std::string expected =
            head + "<FILE>" + at.substr(at.find(".cpp:") + 4) + ":\nthe home " + home +
            " could not be removed; left in it: " + left +
            (left.ends_with("sub/f") ? ", " + home + "/sub" : std::string()) +
            " (an immutable or undeletable file, a file mounted there, or a tool still writing); the next run "
            "tries again, or remove it by hand\n" +
            hint + tail;
        const std::string actual = std::regex_replace(mask_elapsed(first.out),
                                                      std::regex("failed at [^\n]*golden_live\\.cpp"),
                                                      "failed at <FILE>");
        EXPECT_EQ(actual, expected) << first.err;
        EXPECT_EQ(first.status.code, 101);
        EXPECT_EQ(platform::read_file(outside), "kept");

        // Whatever held the home is gone (the namespace ended with the suite,
        // and the mount with it); the next run removes the home and the record.
        platform::Command unfreeze;
        unfreeze.program = "/usr/bin/chattr";
        unfreeze.args = {"-i", left};
        if (left.ends_with("sub/f")) (void)platform::run_process(unfreeze);
        const platform::ProcessOutput second = suite_run(false, "");
        EXPECT_EQ(mask_elapsed(second.out), passed_report(case_name)) << second.err;
        EXPECT_EQ(second.status.code, 0);
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(tmp)) after.push_back(entry.path().string());
        EXPECT_TRUE(after.empty()) << after.front();
        platform::remove_tree(tmp);
        fs::remove(outside);
    }
}

// The owner records in TMPDIR are anyone's to plant: a tool sees TMPDIR. A
// run that sweeps them while another run's case is under way removes no
// home a live run holds, whatever an unlocked record says; reads no record
// larger than any run writes (a sparse gigabyte here), leaving it alone; and
// removes a ".ending" copy only of a home never marked removed, and only
// the current user's.
TEST(OwnerRecords, APlantedRecordNeverRemovesALiveHomeNorWhatIsNotItsOwn) {
    platform::TempDir work = platform::TempDir::create();
    const fs::path tmp = work.path() / "tmp";
    const fs::path go = work.path() / "go";
    platform::create_directories(tmp);
    const std::string case_output = "err error: unrecognized subcommand 'foobar'\\n\nexit 2\n";
    platform::write_file(work.path() / "waits", "[foobar]\nwait-file " + go.string() + "\n" + case_output);
    platform::write_file(work.path() / "quick", "[foobar]\n" + case_output);
    const auto suite_command = [&](const std::string& script) {
        platform::Command command;
        command.program = golden_live;
        command.args = {"--exact", case_name};
        command.env_overrides = {{"TMPDIR", tmp.string()},
                                 {"QUORL_BINARY", fake_tool},
                                 {"FAKE_QUORL_SCRIPT", (work.path() / script).string()},
                                 {"GOLDEN_BACKTRACE", "0"}};
        return command;
    };
    const auto homes = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".tmp")) names.push_back(name);
        }
        return names;
    };

    // A run whose case waits, holding its home.
    platform::ProcessOutput live_run;
    std::thread live([&] {
        platform::RunLimits limits;
        limits.timeout = std::chrono::seconds(120);
        live_run = platform::run_process(suite_command("waits"), limits);
    });
    struct Go {
        fs::path file;
        std::thread& thread;
        // Also when an assertion leaves the test early.
        ~Go() {
            if (!thread.joinable()) return;
            platform::write_file(file, "");
            thread.join();
        }
    } release_it{go, live};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (homes().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(homes().size(), 1u) << "the waiting run made no home";
    const std::string live_home = homes().front();

    // What a tool plants: records of dead owners (no lock held).
    const auto dir = [&](const std::string& name) {
        platform::create_directories(tmp / name);
        platform::write_file(tmp / name / "f", "x");
    };
    for (const char* name : {".tmpGone01", ".tmpGone01.ending", ".tmpKept01", ".tmpKept01.ending", ".tmpHuge01"}) dir(name);
    platform::write_file(tmp / ".golden_live-plant1.owner",
                         "+" + live_home + "\n+.tmpGone01\n+.tmpKept01\n-.tmpKept01\n+.tmpOther\n");
    std::optional<uid_t> other;
    if (const passwd* user = ::getpwnam("nobody"); ::geteuid() == 0 && user != nullptr) {
        other = user->pw_uid;
        for (const char* name : {".tmpOther1", ".tmpOther1.ending"}) {
            dir(name);
            ASSERT_EQ(::chown((tmp / name).c_str(), user->pw_uid, user->pw_gid), 0);
        }
        platform::write_file(tmp / ".golden_live-plant2.owner", "+.tmpOther1\n");
    }
    const fs::path huge = tmp / ".golden_live-huge00.owner";
    platform::write_file(huge, "+.tmpHuge01\n");
    fs::resize_file(huge, std::uint64_t{1} << 30);

    // Another run in the same TMPDIR sweeps them.
    const platform::ProcessOutput sweeping = platform::run_process(suite_command("quick"));
    EXPECT_EQ(mask_elapsed(sweeping.out), passed_report(case_name)) << sweeping.err;

    EXPECT_TRUE(fs::exists(tmp / live_home / ".claude" / "settings.json")) << "a live run's home was removed";
    EXPECT_FALSE(fs::exists(tmp / ".tmpGone01"));
    EXPECT_FALSE(fs::exists(tmp / ".tmpGone01.ending"));
    EXPECT_FALSE(fs::exists(tmp / ".golden_live-plant1.owner"));
    EXPECT_TRUE(fs::exists(tmp / ".tmpKept01" / "f")) << "marked removed or kept: not the record's any more";
    EXPECT_TRUE(fs::exists(tmp / ".tmpKept01.ending" / "f"));
    EXPECT_TRUE(fs::exists(tmp / ".tmpHuge01" / "f")) << "a record larger than any run writes is left alone";
    EXPECT_EQ(fs::file_size(huge), std::uint64_t{1} << 30);
    if (other) {
        EXPECT_TRUE(fs::exists(tmp / ".tmpOther1" / "f")) << "another user's home";
        EXPECT_TRUE(fs::exists(tmp / ".tmpOther1.ending" / "f")) << "another user's copy";
    }

    // The waiting run's case goes on, and passes.
    platform::write_file(go, "");
    live.join();
    EXPECT_EQ(mask_elapsed(live_run.out), passed_report(case_name)) << live_run.err;
    EXPECT_EQ(live_run.status.code, 0);
    platform::remove_tree(tmp);
}

} // namespace
