// The GOLDEN_JUNIT_PATH file as a CI reads it, by two readers that know
// nothing of our writer: Debian's junitparser (selftest/suite/junit_read.py
// prints what it read) and xmllint against the Jenkins JUnit schema. A
// parallel run is timed as a whole, not as the sum of its cases; a run that a
// time limit interrupts says, for each case it cut off, why it has no result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "runner/report_text.h"
#include "selftest/common/case_names.h"
#include "selftest/common/fake_script.h"
#include "suite/fixtures/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;
using selftest::err;
using selftest::exit_with;
using selftest::out;
using selftest::section;

namespace {

std::string golden_code(std::string_view name) {
    return std::to_string(suite::read_exit_code_file(suite::golden_dir() / (std::string(name) + ".exitcode")));
}

std::string host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

class JunitConsumers : public testing::Test {
protected:
    platform::TempDir work = platform::TempDir::create();
    fs::path file = work.path() / "golden_live.xml";
    std::chrono::system_clock::time_point started, ended;

    // Runs the suite (under `wrapper`, as a CI job runs it under timeout)
    // with the fake tool's script and the JUnit file; gives its status.
    std::optional<std::int32_t> run(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                                    const std::string& script,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
        const fs::path tmp = work.path() / "tmp", script_file = work.path() / "script";
        platform::create_directories(tmp);
        platform::write_file(script_file, script);
        platform::Command command;
        command.program = wrapper.empty() ? GOLDEN_LIVE : wrapper.front();
        if (!wrapper.empty()) {
            command.args.assign(wrapper.begin() + 1, wrapper.end());
            command.args.push_back(GOLDEN_LIVE);
        }
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.env_overrides = {{"TMPDIR", platform::path_to_utf8(tmp)},
                                 {"QUORL_BINARY", FAKE_QUORL},
                                 {"FAKE_QUORL_SCRIPT", platform::path_to_utf8(script_file)},
                                 {"GOLDEN_JUNIT_PATH", platform::path_to_utf8(file)},
                                 {"GOLDEN_EXPLAIN", "0"},
                                 {"GOLDEN_TOOL_TIMEOUT", ""}};
        command.env_overrides.insert(command.env_overrides.end(), env.begin(), env.end());
        started = std::chrono::system_clock::now();
        const platform::ProcessOutput output = platform::run_process(command);
        ended = std::chrono::system_clock::now();
        EXPECT_TRUE(fs::is_empty(tmp)) << "left in TMPDIR";
        return output.status.code;
    }

    double wall() const { return std::chrono::duration<double>(ended - started).count(); }

    // What junitparser read, its one suite checked on the way.
    json read_back() {
        platform::Command reader;
        reader.program = PYTHON3;
        reader.args = {JUNIT_READER, platform::path_to_utf8(file)};
        const platform::ProcessOutput read = platform::run_process(reader);
        EXPECT_EQ(read.status.code, 0) << read.err << platform::read_file(file);
        const json doc = json::parse(read.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << read.out;
        EXPECT_EQ(doc["suites"].size(), 1u) << read.out;
        const json& suite = doc["suites"][0];
        EXPECT_EQ(suite["name"], "golden_live");
        EXPECT_EQ(doc["time"], suite["time"]);
        EXPECT_EQ(suite["hostname"], host());
        // The run's start, to the second.
        const std::string stamp = suite["timestamp"];
        EXPECT_GE(stamp, runner::iso8601_utc(started));
        EXPECT_LE(stamp, runner::iso8601_utc(ended));
        // Valid per the Jenkins schema, by the other reader.
        platform::Command xmllint;
        xmllint.program = "xmllint";
        xmllint.args = {"--noout", "--schema", JUNIT_SCHEMA, platform::path_to_utf8(file)};
        const platform::ProcessOutput valid = platform::run_process(xmllint);
        EXPECT_EQ(valid.status.code, 0) << valid.err;
        return suite;
    }

    // The cases that run `live WORD`, seen from a run of each case alone with
    // a tool that notes the word and fails; a new case needs no edit here.
    std::set<std::string> cases_running(const std::string& word) {
        std::set<std::string> found;
        for (const std::string& name : selftest::case_name_strings()) {
            const fs::path noted = work.path() / (word + "-" + name);
            run({}, {"--exact", name},
                section(word, {"log " + platform::path_to_utf8(noted), "exit 3"}) + section("*", {"exit 3"}));
            if (fs::exists(noted)) found.insert(name);
        }
        return found;
    }

    static const json& case_named(const json& suite, const std::string& name) {
        for (const json& c : suite["cases"])
            if (c["name"] == name) return c;
        static const json none;
        ADD_FAILURE() << "no case " << name << " in " << suite.dump();
        return none;
    }
};

// Every case side by side, each tool taking a while: the suite's time is the
// run's wall time, far below the sum of the case times a reader would add up
// without it. The tool answers `live list` as golden_list_empty wants and
// hangs on `live pulse-wait`: that case passes, those that wait are cut off
// by the tool limit (well above the others' 0.3 s, however loaded the
// machine), the rest fail; each failure carries its message and its notice.
TEST_F(JunitConsumers, AParallelRunIsTimedAsAWholeAndEachFailureSaysWhy) {
    const std::set<std::string> listing = cases_running("list"), waiting = cases_running("pulse-wait");
    ASSERT_TRUE(listing.contains("golden_list_empty"));
    ASSERT_FALSE(waiting.empty());
    const std::string script =
        section("list", {out("[]\n"), err("No live agents.\n"), "sleep 0.3", exit_with(golden_code("list_empty"))}) +
        section("pulse-wait", {"sleep 100"}) + section("*", {"sleep 0.3", "exit 3"});
    const std::size_t count = selftest::case_names.size();
    const auto status = run({}, {"--test-threads=" + std::to_string(count)}, script, {{"GOLDEN_TOOL_TIMEOUT", "3"}});
    EXPECT_EQ(status, 101);
    const json suite = read_back();
    EXPECT_EQ(suite["tests"], count);
    EXPECT_EQ(suite["failures"], count - 1);
    EXPECT_EQ(suite["errors"], 0);
    EXPECT_EQ(suite["skipped"], 0);

    const double time = suite["time"];
    double sum = 0, longest = 0;
    for (const json& c : suite["cases"]) {
        sum += c["time"].get<double>();
        longest = std::max(longest, c["time"].get<double>());
    }
    EXPECT_EQ(suite["cases"].size(), count);
    EXPECT_GE(time, longest);
    EXPECT_LE(time, wall());
    EXPECT_GT(sum, time) << "the cases ran side by side";

    for (const std::string& name : selftest::case_name_strings()) {
        SCOPED_TRACE(name);
        const json& results = case_named(suite, name)["results"];
        if (name == "golden_list_empty") {
            EXPECT_TRUE(results.empty()) << results.dump();
            continue;
        }
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["kind"], "Failure");
        EXPECT_EQ(results[0]["type"], "assert");
        const std::string message = results[0]["message"], text = results[0]["text"];
        EXPECT_EQ(text.rfind("thread '" + name + "' (", 0), 0u) << text;
        // The check that failed, standing alone; the tool limit in its own words.
        EXPECT_FALSE(message.empty());
        if (waiting.contains(name)) {
            EXPECT_TRUE(std::regex_match(
                message, std::regex("failed to run live\\.sh pulse-wait.*: the tool ran longer than 3 s and was stopped")))
                << message;
            EXPECT_NE(text.find(message), std::string::npos) << text;
        } else if (!listing.contains(name)) {
            EXPECT_TRUE(std::regex_match(message, std::regex("exit code: expected [0-9]+, actual 3"))) << message;
        }
    }
}

// A run its time limit ends (`timeout`, as a CI job runs the suite): the case
// that had finished passed; the one running is an error and the one never
// started skipped, each with a text that says what ended the run, when, and
// who sent the signal. (The limit leaves the first case seconds, however
// loaded the machine.)
TEST_F(JunitConsumers, ARunItsTimeLimitEndsSaysWhyForEachCaseCutOff) {
    const std::string script =
        section("clear-psyche", {exit_with(golden_code("clear_psyche_none"))}) + section("*", {"sleep 100000"});
    const auto status = run({"timeout", "3"},
                            {"--exact", "golden_clear_psyche_none", "golden_list_empty", "golden_unknown_cmd",
                             "--test-threads=1"},
                            script);
    EXPECT_EQ(status, 124);
    const json suite = read_back();
    EXPECT_EQ(suite["tests"], 3);
    EXPECT_EQ(suite["failures"], 0);
    EXPECT_EQ(suite["errors"], 1);
    EXPECT_EQ(suite["skipped"], 1);
    // From the run's start to its end, which came while the cut-off case ran.
    const double time = suite["time"];
    EXPECT_GT(time, case_named(suite, "golden_list_empty")["time"].get<double>());
    EXPECT_LE(time, wall());

    EXPECT_TRUE(case_named(suite, "golden_clear_psyche_none")["results"].empty());
    const std::string cause = "the run was interrupted by SIGTERM from process [0-9]+ \\(timeout\\) after [0-9.]+s";
    const json& cut = case_named(suite, "golden_list_empty")["results"];
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0]["kind"], "Error");
    EXPECT_EQ(cut[0]["type"], "interrupted");
    EXPECT_EQ(cut[0]["message"], "the run was interrupted while this test was running");
    const std::string cut_text = cut[0]["text"];
    EXPECT_TRUE(std::regex_match(cut_text, std::regex(cause + ", while this test was running \\(for [0-9.]+s\\); it "
                                                              "has no result")))
        << cut_text;
    const json& never = case_named(suite, "golden_unknown_cmd")["results"];
    ASSERT_EQ(never.size(), 1u);
    EXPECT_EQ(never[0]["kind"], "Skipped");
    EXPECT_EQ(never[0]["message"], "not run: the run was interrupted before this test started");
    const std::string never_text = never[0]["text"];
    EXPECT_TRUE(std::regex_match(never_text, std::regex("not run: " + cause + ", before this test started")))
        << never_text;
}

} // namespace
