// The JSON events writer: whole event lines for fixed inputs, one write per
// event, and a consumer (nlohmann::json) that reads every line back.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report_fixture.h"
#include "runner/report_formats.h"
#include "runner/utf8.h"

using namespace std::string_literals;
using namespace std::chrono_literals;
using reports_test::integration_case;
using reports_test::RecordingOutput;
using runner::CaseOutcome;
using runner::Duration;
using runner::OutcomeKind;
using runner::RunSummary;

namespace {

// Comparing the whole vector of writes pins the text of each event, their order and that each call
// makes exactly one write.
TEST(JsonWriter, ListingEvents) {
    RecordingOutput out;
    auto w = runner::make_json_writer(out, false);
    // The second argument is the source line, expected as both start and end line. The expected
    // end column is the start column plus the length of the name: 4 + 17 = 21 here, and 4 + 18 =
    // 22 for the next case.
    const auto list_empty = integration_case("golden_list_empty", 75);
    const auto unknown_cmd = integration_case("golden_unknown_cmd", 118);
    w->discovery_start();
    w->case_discovered(list_empty, false, "test");
    w->case_discovered(unknown_cmd, false, "test");
    w->discovery_finish(2, 0, 0);
    const std::vector<std::string> want = {
        "{ \"type\": \"suite\", \"event\": \"discovery\" }\n",
        "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"golden_list_empty\", "
        "\"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"tests\\\\golden_live.cpp\", "
        "\"start_line\": 75, \"start_col\": 4, \"end_line\": 75, \"end_col\": 21 }\n",
        "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"golden_unknown_cmd\", "
        "\"ignore\": false, \"ignore_message\": \"\", \"source_path\": \"tests\\\\golden_live.cpp\", "
        "\"start_line\": 118, \"start_col\": 4, \"end_line\": 118, \"end_col\": 22 }\n",
        "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, \"benchmarks\": 0, "
        "\"total\": 2, \"ignored\": 0 }\n",
    };
    EXPECT_EQ(out.writes, want);
}

TEST(JsonWriter, DiscoveredIgnoredCaseWithReasonEscapesTheReason) {
    RecordingOutput out;
    auto w = runner::make_json_writer(out, false);
    auto d = integration_case("slow_case", 9);
    d.ignored = true;
    d.has_ignore_reason = true;
    // The trailing backslash is the hard part: left unescaped, it would escape the closing quote
    // of the JSON string and swallow what follows.
    d.ignore_reason = "needs \"net\"\\";
    w->case_discovered(d, true, "test");
    // The ignored case is already among the tests, so the expected total stays 1 and is not 1 + 1.
    w->discovery_finish(1, 0, 1);
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.writes[0],
              "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"slow_case\", "
              "\"ignore\": true, \"ignore_message\": \"needs \\\"net\\\"\\\\\", \"source_path\": "
              "\"tests\\\\golden_live.cpp\", \"start_line\": 9, \"start_col\": 4, \"end_line\": 9, "
              "\"end_col\": 13 }\n");
    EXPECT_EQ(out.writes[1], "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, "
                             "\"benchmarks\": 0, \"total\": 1, \"ignored\": 1 }\n");
    // Reading the line back shows that the escapes expected above decode to the original reason
    // and to a path with a single backslash.
    const auto j = nlohmann::json::parse(out.writes[0]);
    EXPECT_EQ(j["ignore_message"], "needs \"net\"\\");
    EXPECT_EQ(j["source_path"], "tests\\golden_live.cpp");
}

TEST(JsonWriter, RunStartCaseStartAndTimeout) {
    RecordingOutput out;
    auto w = runner::make_json_writer(out, false);
    const auto d = integration_case("golden_list_empty");
    w->filtered_out(3); // writes nothing
    // Without a seed the key is left out altogether, not written as null or 0.
    w->run_start(14, std::nullopt);
    w->run_start(14, std::uint64_t{42});
    // The largest seed must keep all its digits: passed through a double it would become
    // 18446744073709551616, and as a signed number it would be -1.
    w->run_start(0, std::numeric_limits<std::uint64_t>::max());
    w->case_start(d);
    w->case_timeout(d);
    const std::vector<std::string> want = {
        "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 14 }\n",
        "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 14, \"shuffle_seed\": 42 }\n",
        "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 0, "
        "\"shuffle_seed\": 18446744073709551615 }\n",
        "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"golden_list_empty\" }\n",
        "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"golden_list_empty\" }\n",
    };
    EXPECT_EQ(out.writes, want);
}

// One call of case_outcome and the line it must give. `label` only names the row in a failure
// message, and `show_output` goes to the writer when it is made, not to the call. `want_tail`
// begins with the value of "event", because the test itself supplies the head that all rows share.
struct OutcomeRow {
    const char* label;
    OutcomeKind kind;
    std::string message;
    std::optional<Duration> exec_time;
    std::string output;
    bool show_output;
    std::string want_tail; // everything after the event word
};

// The rows fix when output appears: a failed case carries it whatever `show_output` says, a passed
// case only when it is set, and empty output adds no key in either. They also fix the order of the
// keys: the event, then "exec_time", "stdout", and last "reason" or "message".
TEST(JsonWriter, CaseOutcomeLines) {
    const std::string notice =
        "\nthread 'golden_list_empty' (2) failed at tests\\golden_live.cpp:80:5:\n\"boom\"\n";
    // The notice as it must stand inside a JSON string: newlines and quotes become escapes and the
    // backslash in the path is doubled, which takes four backslashes in this source.
    const std::string notice_json =
        "\\nthread 'golden_list_empty' (2) failed at tests\\\\golden_live.cpp:80:5:\\n\\\"boom\\\"\\n";
    const OutcomeRow table[] = {
        {"ok", OutcomeKind::ok, "", std::nullopt, "", false, "\"ok\" }\n"},
        {"ok, output hidden", OutcomeKind::ok, "", std::nullopt, "printed\n", false, "\"ok\" }\n"},
        {"ok, output shown", OutcomeKind::ok, "", std::nullopt, "printed\n", true,
         "\"ok\", \"stdout\": \"printed\\n\" }\n"},
        {"ok, empty output shown", OutcomeKind::ok, "", std::nullopt, "", true, "\"ok\" }\n"},
        {"ok, timed", OutcomeKind::ok, "", 125ms, "", false, "\"ok\", \"exec_time\": 0.125 }\n"},
        {"failed", OutcomeKind::failed, "", std::nullopt, notice, false,
         "\"failed\", \"stdout\": \"" + notice_json + "\" }\n"},
        {"failed, no output", OutcomeKind::failed, "", std::nullopt, "", false, "\"failed\" }\n"},
        {"failed, timed", OutcomeKind::failed, "", 2s, "x", true,
         "\"failed\", \"exec_time\": 2, \"stdout\": \"x\" }\n"},
        {"failed with message", OutcomeKind::failed_with_message, "test did not \"stop\"", 1500ms,
         "out", false,
         "\"failed\", \"exec_time\": 1.5, \"stdout\": \"out\", \"message\": \"test did not "
         "\\\"stop\\\"\" }\n"},
        {"failed with message, no output", OutcomeKind::failed_with_message, "m", std::nullopt, "",
         false, "\"failed\", \"message\": \"m\" }\n"},
        {"time limit", OutcomeKind::failed_time_limit, "", 1s, "", false,
         "\"failed\", \"exec_time\": 1, \"reason\": \"time limit exceeded\" }\n"},
        {"time limit with output", OutcomeKind::failed_time_limit, "", 1234500us, "slow\n", false,
         "\"failed\", \"exec_time\": 1.2345, \"stdout\": \"slow\\n\", \"reason\": \"time limit "
         "exceeded\" }\n"},
        {"ignored", OutcomeKind::ignored, "", std::nullopt, "", false, "\"ignored\" }\n"},
        {"ignored with reason", OutcomeKind::ignored, "needs\tnetwork", std::nullopt, "", false,
         "\"ignored\", \"message\": \"needs\\tnetwork\" }\n"},
        {"ill-formed output", OutcomeKind::failed, "", std::nullopt, "a\xff\xc3(b\x1b\x7f", false,
         "\"failed\", \"stdout\": \"a\xef\xbf\xbd\xef\xbf\xbd(b\\u001b\\u007f\" }\n"},
    };
    const auto d = integration_case("golden_list_empty");
    for (const auto& row : table) {
        // A fresh recorder and writer for each row, so the single write checked below can only
        // come from this row.
        RecordingOutput out;
        auto w = runner::make_json_writer(out, row.show_output);
        w->case_outcome(d, CaseOutcome{row.kind, row.message}, row.exec_time, row.output,
                        RunSummary{});
        // Must stop the test, not just record a failure, because writes[0] is read next.
        ASSERT_EQ(out.writes.size(), 1u) << row.label;
        EXPECT_EQ(out.writes[0],
                  "{ \"type\": \"test\", \"name\": \"golden_list_empty\", \"event\": " + row.want_tail)
            << row.label;
    }
}

TEST(JsonWriter, RunFinishLines) {
    RunSummary all_pass;
    all_pass.total = all_pass.passed = 14;
    RunSummary one_failed;
    one_failed.total = 14;
    one_failed.passed = 13;
    one_failed.failed = 1;
    // Nothing ran, yet the run counts as a success: the expected word is "ok" because no case
    // failed.
    RunSummary none;
    none.filtered_out = 14;
    // Passed, failed and ignored cases add up to the total, 5 + 2 + 3 = 10; the 4 filtered out
    // stand outside it. The total itself does not appear in the finish line.
    RunSummary mixed;
    mixed.total = 10;
    mixed.passed = 5;
    mixed.failed = 2;
    mixed.ignored = 3;
    mixed.filtered_out = 4;
    // `success` is the value run_finish must return, and it agrees with the event word in `want`.
    // Duration counts nanoseconds, so 12'345 is 0.000012345 seconds, which must be written out in
    // full and not as 1.2345e-05. A zero time is still written, as 0.
    const struct {
        RunSummary summary;
        Duration elapsed;
        bool success;
        std::string want;
    } table[] = {
        {all_pass, 1070ms, true,
         "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 14, \"failed\": 0, \"ignored\": 0, "
         "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": 1.07 }\n"},
        {one_failed, 2s, false,
         "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 13, \"failed\": 1, "
         "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 0, \"exec_time\": 2 }\n"},
        {none, Duration(12'345), true,
         "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 0, \"ignored\": 0, "
         "\"measured\": 0, \"filtered_out\": 14, \"exec_time\": 0.000012345 }\n"},
        {mixed, Duration(0), false,
         "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 5, \"failed\": 2, "
         "\"ignored\": 3, \"measured\": 0, \"filtered_out\": 4, \"exec_time\": 0 }\n"},
    };
    for (const auto& row : table) {
        RecordingOutput out;
        auto w = runner::make_json_writer(out, false);
        EXPECT_EQ(w->run_finish(row.summary, row.elapsed), row.success);
        ASSERT_EQ(out.writes.size(), 1u);
        EXPECT_EQ(out.writes[0], row.want);
    }
}

// An interrupted run closes every case that had started: each one cut off is
// failed with a message, and counted among the failed.
TEST(JsonWriter, InterruptedRunClosesTheCasesItCutOff) {
    const auto a = integration_case("golden_list_empty");
    const auto b = integration_case("golden_unknown_cmd", 118);
    // This case never starts, so it gets no line of its own and is in none of the counts expected
    // below.
    const auto c = integration_case("pick_spec_zero_agents_emits_prompt_new", 319);
    RunSummary summary;
    // The four cases are 1 passed, 2 unfinished and 1 not started. `failed` is left at zero, so
    // the 2 in the expected last line comes from the unfinished cases alone.
    summary.total = 4;
    summary.passed = 1;
    summary.filtered_out = 10;
    // The summary points at the descriptors, which therefore have to outlive the call below. The
    // first case has no time and its line omits "exec_time"; the second ran for 250ms and shows
    // 0.25.
    summary.unfinished = {{&a, std::nullopt}, {&b, 250ms}};
    summary.not_started = {&c};
    RecordingOutput out;
    auto w = runner::make_json_writer(out, false);
    w->run_interrupted(summary, 3s);
    EXPECT_EQ(out.all(),
              "{ \"type\": \"test\", \"name\": \"golden_list_empty\", \"event\": \"failed\", \"message\": "
              "\"the run was interrupted while this test was running\" }\n"
              "{ \"type\": \"test\", \"name\": \"golden_unknown_cmd\", \"event\": \"failed\", \"exec_time\": "
              "0.25, \"message\": \"the run was interrupted while this test was running\" }\n"
              "{ \"type\": \"suite\", \"event\": \"interrupted\", \"passed\": 1, \"failed\": 2, \"ignored\": "
              "0, \"measured\": 0, \"filtered_out\": 10, \"exec_time\": 3 }\n");
}

// Every kind of byte a case may print.
std::vector<std::string> awkward_outputs() {
    std::string all_bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
    // The `s` suffix on the third sample keeps its embedded NUL; as a plain literal the string
    // would stop there. The ill-formed sample gathers different ways to break UTF-8, the last
    // being a sequence cut off by the end of the text. The markup sample has to pass as ordinary
    // text, with only its quotes and newline escaped.
    return {
        "\nthread 'x' (3) failed at tests\\golden_live.cpp:80:5:\nassertion `left == right` "
        "failed\n  left: 1\n right: 0\n",
        "quotes \" and 'single' and \\backslashes\\ and /slashes/",
        "\x1b[31mred\x1b[0m\r\n\ttabbed\f\b\v\a\0end"s,
        "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x8e\x89 \xef\xbf\xbe",
        "ill-formed: \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82",
        "</system-out>]]><?xml?>{ \"type\": \"x\" }\n",
        all_bytes,
    };
}

TEST(JsonWriter, EveryLineParsesAndStdoutDecodesToTheCapturedOutput) {
    RecordingOutput out;
    // Output is shown for passed cases too, so that every sample reaches a "stdout" key whichever
    // outcome its case is given.
    auto w = runner::make_json_writer(out, true);
    const auto outputs = awkward_outputs();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < outputs.size(); ++i) names.push_back("case_" + std::to_string(i));
    std::vector<runner::CaseDescriptor> cases;
    for (const auto& n : names) cases.push_back(integration_case(n));

    w->run_start(cases.size(), std::uint64_t{7});
    RunSummary summary;
    summary.total = cases.size();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        w->case_start(cases[i]);
        // Outcomes alternate, starting with a failure: of the seven samples, numbers 0, 2, 4 and 6
        // fail and 1, 3 and 5 pass. Hence the run as a whole must finish as "failed".
        const OutcomeKind kind = i % 2 ? OutcomeKind::ok : OutcomeKind::failed;
        // Each case gets a time of its own, i + 1 milliseconds, so a time written to the wrong
        // line would show.
        w->case_outcome(cases[i], CaseOutcome{kind, ""}, Duration(1'000'000 * (i + 1)), outputs[i],
                        summary);
        (kind == OutcomeKind::ok ? summary.passed : summary.failed)++;
    }
    w->run_finish(summary, 3s);

    // One write for the start of the run, two for each case and one for the end: 2 + 2 * 7 = 16.
    // The indexes used below rest on this layout.
    ASSERT_EQ(out.writes.size(), 2 + 2 * cases.size());
    for (const auto& line : out.writes) {
        // One event per write, one line per event.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The first newline must also be the last character, so a newline inside the captured
        // output has to be escaped; a raw one would split the event in two for a reader that goes
        // line by line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        // accept returns false where parse would throw, so one bad line does not hide the result
        // for the others. It also rejects ill-formed UTF-8, not only bad syntax.
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Case i has its start at 1 + 2 * i and its outcome right after it. The ordered type keeps
        // the keys as written; the plain json type would sort them and make the check of their
        // order below meaningless.
        const auto j = nlohmann::ordered_json::parse(out.writes[2 + 2 * i]);
        EXPECT_EQ(j["name"], names[i]);
        EXPECT_EQ(j["event"], i % 2 ? "ok" : "failed");
        // Exact equality holds here: the division and the parser both round to the double nearest
        // the same decimal, such as 0.001 for the first case.
        EXPECT_EQ(j["exec_time"].get<double>(), static_cast<double>(1'000'000 * (i + 1)) / 1e9);
        // JSON text cannot carry ill-formed UTF-8, so the line is compared with the repaired
        // output and not with the raw bytes.
        EXPECT_EQ(j["stdout"].get<std::string>(), runner::utf8_lossy(outputs[i])) << i;
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "event", "exec_time", "stdout"}));
    }
    const auto first = nlohmann::json::parse(out.writes.front());
    EXPECT_EQ(first["shuffle_seed"], 7);
    const auto last = nlohmann::json::parse(out.writes.back());
    EXPECT_EQ(last["event"], "failed");
    EXPECT_EQ(last["exec_time"], 3);
}

// The same name goes through each kind of case event, so an event that skipped the escaping would
// fail to parse or give back a different name.
TEST(JsonWriter, NamesAndMessagesWithAwkwardTextStillParse) {
    // A quote, a backslash, a tab and a control byte with no short escape of its own.
    const std::string name = "odd \"name\"\\\t\x01";
    const std::string message = "note: \"x\"\n\x7f";
    RecordingOutput out;
    auto w = runner::make_json_writer(out, false);
    const auto d = integration_case(name);
    w->case_discovered(d, false, "test");
    w->case_start(d);
    w->case_timeout(d);
    w->case_outcome(d, CaseOutcome{OutcomeKind::failed_with_message, message}, std::nullopt, "",
                    RunSummary{});
    // An ignored case passes its reason in the same field as a failure message, and both come out
    // under "message".
    w->case_outcome(d, CaseOutcome{OutcomeKind::ignored, message}, std::nullopt, "", RunSummary{});
    ASSERT_EQ(out.writes.size(), 5u);
    for (const auto& line : out.writes) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["name"], name);
        // Only the two outcome lines have this key; the discovered, started and timeout lines do
        // not.
        if (j.contains("message")) {
            EXPECT_EQ(j["message"], message);
        }
    }
}

} // namespace
