// Reports that stay true at their bounds, end to end against the fake tool:
// a scratch file that fills its disk cuts the report exactly and says so;
// recording never takes a death by signal or a stopped run for an exit code;
// a large failure reads the same in every format whichever way it is held.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace fs = std::filesystem;

namespace {

const std::string golden_live = GOLDEN_LIVE;
const std::string fake_tool = FAKE_QUORL;

struct SuiteRun {
    std::optional<std::int32_t> status;
    std::string out, err;
};

class ReportBounds : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();
    int runs = 0;

    fs::path dir(const std::string& name) {
        const fs::path path = work.path() / name;
        platform::create_directories(path);
        return path;
    }

    // golden_list_empty alone, its tool run by the script; tmp: TMPDIR.
    SuiteRun run_suite(const std::string& script, const fs::path& tmp, std::vector<std::string> extra_args = {},
                       std::vector<std::pair<std::string, std::string>> env = {}) {
        const fs::path script_file = work.path() / ("script" + std::to_string(++runs));
        platform::write_file(script_file, script);
        platform::Command command;
        command.program = golden_live;
        command.args = {"--exact", "golden_list_empty", "--test-threads=1"};
        command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
        const std::string t = platform::path_to_utf8(tmp);
        command.env_overrides = {{"TMPDIR", t}, {"TMP", t}, {"TEMP", t}, {"QUORL_BINARY", fake_tool},
                                 {"FAKE_QUORL_SCRIPT", platform::path_to_utf8(script_file)},
                                 {"GOLDEN_BACKTRACE", "0"}};
        command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
        const platform::ProcessOutput output = platform::run_process(command);
        return {output.status.code, output.out, output.err};
    }
};

#ifndef _WIN32
// The captured block of the one failing case in a pretty report.
std::string captured_block(const std::string& report) {
    const std::string head = "---- golden_list_empty stdout ----\n";
    const std::size_t start = report.find(head);
    const std::size_t end = report.rfind("\n\nfailures:\n    golden_list_empty\n");
    if (start == std::string::npos || end == std::string::npos || end < start) return {};
    return report.substr(start + head.size(), end - start - head.size());
}

// A tmpfs of `size` mounted for the test's lifetime; skipped without root.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
        platform::Command mount;
        mount.program = "mount";
        mount.args = {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", platform::path_to_utf8(at)};
        try {
            mounted_ = ::geteuid() == 0 && platform::run_process(mount).status.code == 0;
        } catch (const std::exception&) {
        }
    }
    ~SmallDisk() {
        if (!mounted_) return;
        platform::Command umount;
        umount.program = "umount";
        umount.args = {platform::path_to_utf8(at_)};
        try {
            (void)platform::run_process(umount);
        } catch (const std::exception&) {
        }
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(ReportBounds, AFullDiskCutsTheCaptureExactlyAndSaysSo) {
    const fs::path small = dir("small");
    SmallDisk disk(small, "2m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (and the mount program): skipped";
    // 5 MiB of standard output where the golden one is "[]": the byte list of
    // the failure is about 20 MiB, and the 2 MiB disk takes a part of it.
    const std::string script = "[list]\nout-fill 5242880\n";
    const SuiteRun whole = run_suite(script, dir("large"));
    const SuiteRun cut = run_suite(script, small);
    EXPECT_EQ(whole.status, 101);
    EXPECT_EQ(cut.status, 101);
    EXPECT_NE(cut.out.find("\ntest golden_list_empty ... FAILED\n"), std::string::npos);
    EXPECT_NE(cut.out.find("\ntest result: FAILED. 0 passed; 1 failed;"), std::string::npos);

    const std::string full = captured_block(whole.out);
    const std::string shown = captured_block(cut.out);
    ASSERT_GT(full.size(), std::size_t{20} << 20);
    std::smatch note;
    static const std::regex note_form(
        "\n\\[output cut short: its last ([0-9]+) bytes are missing, because the scratch file that holds it in "
        "[^\n]* could not take them: No space left on device[^\n\\]]*\\]\n$");
    ASSERT_TRUE(std::regex_search(shown, note, note_form)) << shown.substr(shown.size() - std::min<std::size_t>(400, shown.size()));
    const std::string kept = shown.substr(0, static_cast<std::size_t>(note.position(0)));
    // What is shown is the start of the whole capture, byte for byte, and the
    // note counts exactly the rest: nothing doubled, nothing dropped unsaid.
    EXPECT_GT(kept.size(), std::size_t{1} << 20);
    EXPECT_TRUE(full.compare(0, kept.size(), kept) == 0);
    EXPECT_EQ(kept.size() + std::stoull(note[1].str()), full.size());

    // The same run in JSON: one well-formed failed event that carries the note.
    const SuiteRun json = run_suite(script, small, {"-Z", "unstable-options", "--format", "json"},
                                    {{"GOLDEN_ALLOW_UNSTABLE", "1"}});
    EXPECT_EQ(json.status, 101);
    bool seen = false;
    for (std::size_t at = 0; at < json.out.size();) {
        const std::size_t end = json.out.find('\n', at);
        const auto event = nlohmann::json::parse(json.out.substr(at, end - at));
        if (event.value("event", "") == "failed" && event.value("type", "") == "test") {
            seen = true;
            EXPECT_NE(event["stdout"].get<std::string>().find("bytes are missing, because the scratch file"),
                      std::string::npos);
        }
        at = end + 1;
    }
    EXPECT_TRUE(seen) << json.out.substr(0, 400);
}
#endif

TEST_F(ReportBounds, RecordingRefusesADeathBySignalAndAStoppedRun) {
    const struct {
        std::string title, script;
        std::vector<std::pair<std::string, std::string>> env;
        std::string said;
    } rows[] = {
#ifndef _WIN32
        {"killed", "[list]\nout []\nexit kill\n", {},
         "GOLDEN_RECORD_DIR: nothing is recorded for list_empty: the tool's run in golden_list_empty was killed "
         "by signal 9 (SIGKILL), which is not an exit code"},
#endif
        {"stopped", "[list]\nout []\nsleep 100\n", {{"GOLDEN_TOOL_TIMEOUT", "1"}},
         "the tool ran longer than 1 s and was stopped; GOLDEN_RECORD_DIR: nothing is recorded from a run that "
         "was stopped\n"},
    };
    for (const auto& row : rows) {
        const fs::path record = dir("record-" + std::to_string(runs));
        auto env = row.env;
        env.emplace_back("GOLDEN_RECORD_DIR", platform::path_to_utf8(record));
        const SuiteRun run = run_suite(row.script, dir("tmp-" + std::to_string(runs)), {}, env);
        EXPECT_EQ(run.status, 101) << row.title;
        EXPECT_NE(run.out.find(row.said), std::string::npos) << row.title << "\n" << run.out;
        EXPECT_TRUE(fs::is_empty(record)) << row.title;
    }
}

TEST_F(ReportBounds, ALargeFailureIsWholeInEveryFormat) {
    // About 1.8 MB of byte list, so the capture is held in a scratch file and
    // read back in pieces: each format shows the whole of it, once.
    const std::size_t size = 400000;
    std::string list = "\n  left: [";
    for (std::size_t i = 0; i < size; ++i) list += (i ? ", " : "") + std::to_string(i % 251);
    list += "]\n right: [91, 93, 10]"; // the golden "[]\n"
    const struct {
        std::string title;
        std::vector<std::string> args;
    } formats[] = {
        {"pretty", {}},
        {"json", {"-Z", "unstable-options", "--format", "json"}},
        {"junit", {"-Z", "unstable-options", "--format", "junit"}},
    };
    for (const auto& format : formats) {
        const SuiteRun run = run_suite("[list]\nout-fill " + std::to_string(size) + "\n",
                                       dir("spill-" + std::to_string(runs)), format.args,
                                       {{"GOLDEN_ALLOW_UNSTABLE", "1"}});
        EXPECT_EQ(run.status, 101) << format.title;
        std::string shown = run.out;
        if (format.title == "json") {
            shown.clear();
            for (std::size_t at = 0; at < run.out.size();) {
                const std::size_t end = run.out.find('\n', at);
                const auto event = nlohmann::json::parse(run.out.substr(at, end - at));
                if (event.contains("stdout")) shown += event["stdout"].get<std::string>();
                at = end + 1;
            }
        } else if (format.title == "junit") {
            // Line breaks are references between CDATA sections.
            shown = std::regex_replace(run.out, std::regex(R"(\]\]>&#xA;<!\[CDATA\[)"), "\n");
        }
        const std::size_t at = shown.find(list);
        EXPECT_NE(at, std::string::npos) << format.title;
        EXPECT_EQ(shown.find(list, at + 1), std::string::npos) << format.title;
    }
}

} // namespace
