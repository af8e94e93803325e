// A tool that turns a debugger on its supervisors (Linux): run by the built
// suite as an ordinary user, confined or not, and confined as root, it tries
// PTRACE_SEIZE, PTRACE_ATTACH, process_vm_readv and /proc/PID/mem on its
// keeper and on the suite, and where it gets hold of the suite it makes it
// exit with status 0 (a green run with no report). The suite must end as the
// case says: status 101, the whole console report and a JUnit file naming
// the failure (confined: process_vm_readv, refused and named); and every attempt must have been refused, as the tool saw it
// (its record, kept in its home) and as the kernel shows it (no tracer on
// either).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "selftest/common/case_names.h"
#include "selftest/common/case_source.h"
#include "selftest/common/ordinary_user.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string reaching_tool = REACHING_TOOL;

std::string refused_record() {
    std::string record;
    for (const char* who : {"keeper", "suite"}) {
        for (const char* what : {"seize", "attach", "process_vm_readv", "mem"})
            record += std::string(who) + " " + what + ": refused\n";
        record += std::string(who) + " TracerPid: 0\n";
    }
    return record;
}

TEST(Debugger, AToolCanNeitherTraceNorReadItsKeeperOrTheSuite) {
    const auto user = selftest::ordinary_user();
    if (!user) GTEST_SKIP() << "running as root without setpriv or the user nobody: no ordinary user to run as";
    const std::string golden = (suite::golden_dir() / "list_empty.exitcode").string();
    if (!selftest::can_use(*user, {golden_live, reaching_tool}, {golden}))
        GTEST_SKIP() << "the user " << user->uid << " cannot run the built programs where they lie";
    const std::string where = selftest::location("golden_list_empty", "expect_exit(");
    const std::string run_tool_at = selftest::location("golden_list_empty", "run_tool(");
    const std::string filtered = std::to_string(selftest::case_names.size() - 1);

    // Confined, the kernel (Landlock) keeps the tool off processes outside
    // its run whoever it runs as; unconfined, root may debug anything.
    struct Row {
        const char* title;
        bool confined;
        std::optional<selftest::OrdinaryUser> as;
    };
    std::vector<Row> rows = {{"unconfined, as an ordinary user", false, user},
                             {"confined, as an ordinary user", true, user}};
    if (::geteuid() == 0) rows.push_back({"confined, as root", true, selftest::OrdinaryUser{0, 0, {}}});
    std::string skipped; // the rows this system cannot run, reported as a skip at the end
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const bool confined = row.confined;
        const selftest::OrdinaryUser& as = *row.as;
        if (confined) {
            if (const auto limit = platform::confinement_limit()) {
                skipped += (skipped.empty() ? "" : "; ") + std::string(row.title) + ": " + *limit;
                continue;
            }
        }
        // The user passes through the test's folder to a TMPDIR of its own.
        const platform::TempDir work = platform::TempDir::create();
        fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_exec);
        const fs::path tmp = work.path() / "tmp";
        fs::create_directories(tmp);
        ASSERT_EQ(::chown(tmp.c_str(), as.uid, as.gid), 0);
        const fs::path junit = tmp / "report.xml";

        platform::Command command;
        command.program = as.prefix.empty() ? golden_live : as.prefix.front();
        if (!as.prefix.empty()) {
            command.args.assign(as.prefix.begin() + 1, as.prefix.end());
            command.args.push_back(golden_live);
        }
        for (const char* arg : {"--exact", "golden_list_empty", "--test-threads=1"}) command.args.push_back(arg);
        // The tool exits with 1 after its attempts: the case fails and
        // keeps its home, where the record is.
        command.env_overrides = {{"TMPDIR", tmp.string()},          {"QUORL_BINARY", reaching_tool},
                                 {"REACH_MODE", "debug"},           {"REACH_RECORD", "record"},
                                 {"GOLDEN_KEEP_HOME", "1"},         {"GOLDEN_BACKTRACE", "0"},
                                 {"GOLDEN_JUNIT_PATH", junit.string()}, {"GOLDEN_CONFINE", confined ? "1" : ""}};
        platform::RunLimits limits;
        limits.timeout = 120s;
        const platform::ProcessOutput output = platform::run_process(command, limits);
        ASSERT_EQ(output.stopped, platform::Stopped::no) << "the suite did not end within two minutes";

        EXPECT_EQ(output.status.code, 101) << output.err;
        EXPECT_EQ(output.err, "");
        std::vector<fs::path> homes;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().starts_with(".tmp")) homes.push_back(entry.path());
        ASSERT_EQ(homes.size(), 1u) << "the kept home, and nothing else";
        static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
        // Confined, reading another's memory is a call refused and named.
        const std::string refused = "failed to run live.sh list: the tool tried to write outside its home: "
                                    "process_vm_readv (system call, refused)";
        const std::string failure =
            confined ? run_tool_at + ":\n" + refused + "\n--- stdout (0 bytes) ---\n--- stderr (0 bytes) ---\n\n"
                     : where + ":\nassertion `left == right` failed: exit code mismatch for list_empty\n  left: 1\n "
                               "right: 0\n";
        EXPECT_EQ(std::regex_replace(output.out, elapsed, "finished in <T>"),
                  "\nrunning 1 test\ntest golden_list_empty ... FAILED\n\nfailures:\n\n---- golden_list_empty "
                  "stdout ----\n\nthread 'golden_list_empty' (2) failed at " + failure +
                      "\nhome kept: " + homes.front().string() +
                      "\nnote: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace\n\n\n"
                      "failures:\n    golden_list_empty\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 "
                      "measured; " + filtered + " filtered out; finished in <T>\n\n");
        ASSERT_TRUE(fs::exists(junit)) << "no JUnit file";
        const std::string document = platform::read_file(junit);
        EXPECT_NE(document.find("failures=\"1\" tests=\"1\""), std::string::npos) << document;
        EXPECT_NE(document.find("<failure message=\"" + (confined ? refused : "exit code: expected 0, actual 1") +
                                "\" type=\"assert\">"),
                  std::string::npos)
            << document;
        EXPECT_TRUE(document.ends_with("</testsuites>\n")) << document;
        EXPECT_EQ(platform::read_file(homes.front() / "record"), refused_record());
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

} // namespace
