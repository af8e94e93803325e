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
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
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

} // namespace
