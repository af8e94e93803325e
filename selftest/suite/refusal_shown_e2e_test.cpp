// A refused path is shown, never obeyed (Linux, GOLDEN_CONFINE=1): a
// confined tool writes to a path outside its home whose name holds a colour
// sequence, a carriage return, line feeds with a forged "test result: ok"
// line and a byte that is not UTF-8. The whole console report and the whole
// JUnit file are compared byte for byte: the path is written out in the
// failure's first line and in the JUnit message, as the explanation writes a
// stream, and nothing of it starts a line or reaches a terminal raw.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "selftest/common/case_names.h"
#include "selftest/common/case_source.h"
#include "selftest/common/script_tool.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string golden_live = GOLDEN_LIVE;

TEST(RefusalShown, AHostilePathIsWrittenOutInTheConsoleAndTheJUnitFile) {
    if (const auto limit = platform::confinement_limit()) GTEST_SKIP() << *limit;
    const platform::TempDir work = platform::TempDir::create();
    const fs::path real = fs::canonical(work.path()) / "real";
    const fs::path tmp = work.path() / "tmp";
    const fs::path junit = work.path() / "report.xml";
    fs::create_directories(real);
    fs::create_directories(tmp);
    // printf makes the bytes; the shell's own complaint goes nowhere, so
    // the only place the path shows is the suite's failure.
    const std::string tool = selftest::write_script_tool(
        work.path(), "tool",
        "p=$(printf '%s/x\\033[31mred\\r\\ntest result: ok. 14 passed; 0 failed\\ny\\377' '" + real.string() +
            "')\necho x 2>/dev/null > \"$p\"\nexit 0\n");

    platform::Command command;
    command.program = golden_live;
    command.args = {"--exact", "golden_list_empty", "--test-threads=1"};
    command.env_overrides = {{"TMPDIR", tmp.string()},         {"QUORL_BINARY", tool},
                             {"GOLDEN_BACKTRACE", "0"},        {"GOLDEN_CONFINE", "1"},
                             {"GOLDEN_JUNIT_PATH", junit.string()}};
    platform::RunLimits limits;
    limits.timeout = 120s;
    const platform::ProcessOutput output = platform::run_process(command, limits);
    ASSERT_EQ(output.stopped, platform::Stopped::no) << "the suite did not end within two minutes";
    EXPECT_EQ(output.status.code, 101) << output.err;
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(fs::is_empty(real)) << "the write outside went through";

    const std::string headline = "failed to run live.sh list: the tool tried to write outside its home: " +
                                 real.string() +
                                 "/x\\x1b[31mred\\r\\x0atest result: ok. 14 passed; 0 failed\\x0ay\\xff (open for "
                                 "writing, refused)";
    const std::string where = selftest::location("golden_list_empty", "run_tool(");
    const std::string thread = "thread 'golden_list_empty' (2) failed at " + where + ":";
    const std::string hint = "note: run with `GOLDEN_BACKTRACE=1` environment variable to display a backtrace";
    const std::string filtered = std::to_string(selftest::case_names.size() - 1);
    static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
    EXPECT_EQ(std::regex_replace(output.out, elapsed, "finished in <T>"),
              "\nrunning 1 test\ntest golden_list_empty ... FAILED\n\nfailures:\n\n---- golden_list_empty stdout "
              "----\n\n" + thread + "\n" + headline + "\n--- stdout (0 bytes) ---\n--- stderr (0 bytes) ---\n\n" +
                  hint + "\n\n\nfailures:\n    golden_list_empty\n\ntest result: FAILED. 0 passed; 1 failed; 0 "
                  "ignored; 0 measured; " + filtered + " filtered out; finished in <T>\n\n");

    const auto cdata = [](const std::string& line) { return "<![CDATA[" + line + "]]>"; };
    const std::string notice = cdata("") + "&#xA;" + cdata(thread) + "&#xA;" + cdata(headline) + "&#xA;" +
                               cdata("--- stdout (0 bytes) ---") + "&#xA;" + cdata("--- stderr (0 bytes) ---") +
                               "&#xA;&#xA;" + cdata(hint) + "&#xA;" + cdata("");
    // The run's times, start and host vary; the rest is compared whole.
    static const std::regex varying(R"(( time| timestamp| hostname)="[^"]*")");
    EXPECT_EQ(std::regex_replace(platform::read_file(junit), varying, "$1=\"<V>\""),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites name=\"golden_live\" tests=\"1\" failures=\"1\" "
              "errors=\"0\" time=\"<V>\"><testsuite name=\"golden_live\" package=\"golden_live\" "
              "id=\"0\" errors=\"0\" failures=\"1\" tests=\"1\" skipped=\"0\" time=\"<V>\" timestamp=\"<V>\" "
              "hostname=\"<V>\" ><testcase classname=\"integration\" "
              "name=\"golden_list_empty\" time=\"<V>\"><failure message=\"" + headline + "\" type=\"assert\">" +
                  notice.substr(cdata("").size() + 5) + "</failure><system-out>" + notice +
                  "</system-out></testcase><system-out/><system-err/></testsuite></testsuites>\n");
}

} // namespace
