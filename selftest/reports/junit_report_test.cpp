// The JUnit document writer: whole documents for fixed inputs, and xmllint as
// the consumer: every document is well-formed and its system-out text reads
// back as the captured output.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_fixture.h"
#include "platform/env.h"
#include "runner/report_formats.h"
#include "runner/report_text.h"
#include "runner/utf8.h"

using namespace std::string_literals;
using namespace std::chrono_literals;
using reports_test::integration_case;
using reports_test::RecordingOutput;
using runner::CaseDescriptor;
using runner::CaseKind;
using runner::CaseOutcome;
using runner::Duration;
using runner::OutcomeKind;
using runner::RunSummary;

namespace {

// Tests compare the first write with this string on its own and build every expected document from
// it, so it must stay byte for byte what the writer emits at run start, with no line break after
// it.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Builds the standard output form as exact bytes, down to the space before ">" and the newline at
// the end. The counts come from the caller and are not derived from `cases`, so a case without an
// element, such as an ignored one, can still be counted.
std::string document(std::size_t failures, std::size_t tests, std::size_t skipped,
                     const std::string& cases) {
    // The attributes run errors, failures, tests, skipped, while the parameters run failures,
    // tests, skipped: document(1, 3, 2, ...) gives failures="1" tests="3" skipped="2". Errors are
    // fixed at 0, so a test with a case cut off by an interrupt has to spell out its own suite
    // element.
    return declaration +
           "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
           std::to_string(failures) + "\" tests=\"" + std::to_string(tests) + "\" skipped=\"" +
           std::to_string(skipped) + "\" >" + cases +
           "<system-out/><system-err/></testsuite></testsuites>\n";
}

// The GOLDEN_JUNIT_PATH form of the same document, for a run of 1 s: the
// suite named golden_live with its time, start (masked, see mask_timestamp)
// and host name.
std::string file_document(std::size_t failures, std::size_t tests, std::size_t skipped, const std::string& cases,
                          std::size_t errors = 0, const std::string& system_err = "<system-err/>") {
    // The outer element lists tests, failures, errors and has no skipped count. The inner one
    // below uses another order and adds it, so this string cannot serve for both.
    const std::string counts = " tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
                               "\" errors=\"" + std::to_string(errors) + "\"";
    // Both time="1" attributes stand for the 1s that the tests hand to run_finish or
    // run_interrupted; another duration there would need another text here. The host name is
    // looked up and escaped at run time, so the expected document fits whichever machine runs the
    // test.
    return declaration + "<testsuites name=\"golden_live\"" + counts +
           " time=\"1\"><testsuite name=\"golden_live\" package=\"golden_live\" id=\"0\" errors=\"" +
           std::to_string(errors) + "\" failures=\"" + std::to_string(failures) + "\" tests=\"" +
           std::to_string(tests) + "\" skipped=\"" + std::to_string(skipped) +
           "\" time=\"1\" timestamp=\"<TS>\" hostname=\"" + runner::xml_attribute(platform::host_name()) + "\" >" +
           cases + "<system-out/>" + system_err + "</testsuite></testsuites>\n";
}

// Replaces a timestamp only when it has whole seconds and a final Z. Any other shape is left as it
// is and then differs from the <TS> in file_document, so the format is still checked although the
// moment is not.
std::string mask_timestamp(const std::string& document) {
    static const std::regex timestamp(R"re( timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")re");
    return std::regex_replace(document, timestamp, " timestamp=\"<TS>\"");
}

// One case of a simulated run. `desc` is borrowed, so the descriptor must outlive the call to
// run_junit. An empty `exec_time` is expected to appear as time="0", not as a missing attribute.
struct Reported {
    const CaseDescriptor* desc;
    CaseOutcome outcome;
    std::optional<Duration> exec_time;
    std::string output;
};

// Drives a writer through a run as the run loop does and returns its writes.
std::vector<std::string> run_junit(const std::vector<Reported>& outcomes, bool show_output,
                                   bool* success = nullptr) {
    // Declared before the writer, so it is destroyed after the writer that refers to it. It keeps
    // each write as a separate element, which lets the tests check how the document is split and
    // not just its text.
    RecordingOutput out;
    auto w = runner::make_junit_writer(out, show_output);
    w->filtered_out(0);
    w->run_start(outcomes.size(), std::nullopt);
    RunSummary summary;
    summary.total = outcomes.size();
    for (const auto& r : outcomes) {
        w->case_start(*r.desc);
        // Sent for every case, however quick, between its start and its outcome. The expected
        // documents have no trace of it, so each test built on this helper also checks that the
        // event leaves the report alone.
        w->case_timeout(*r.desc);
        // The summary passed along does not count this case yet; the switch below adds it
        // afterwards. The first case of a run therefore comes with all counters at zero.
        w->case_outcome(*r.desc, r.outcome, r.exec_time, r.output, summary);
        // The default branch takes in plain failures, failures with a message and exceeded time
        // limits. All three must raise `failed`, because the failures attribute and the result of
        // run_finish are checked against it.
        switch (r.outcome.kind) {
        case OutcomeKind::ok: ++summary.passed; break;
        case OutcomeKind::ignored: ++summary.ignored; break;
        default: ++summary.failed;
        }
    }
    const bool ok = w->run_finish(summary, 1s);
    if (success) *success = ok;
    return out.writes;
}

// An outcome written as {} counts as passed. The first case has output, but with show_output off a
// passing case's output is dropped, so its element is as short as those of the silent cases.
TEST(JunitWriter, AllPassingCasesWithoutTimes) {
    const auto a = integration_case("golden_list_empty");
    const auto b = integration_case("golden_unknown_cmd", 118);
    const auto c = integration_case("pick_spec_zero_agents_emits_prompt_new", 319);
    bool success = false;
    const auto writes = run_junit({{&a, {}, std::nullopt, "printed\n"},
                                   {&b, {}, std::nullopt, ""},
                                   {&c, {}, std::nullopt, ""}},
                                  false, &success);
    EXPECT_TRUE(success);
    // The declaration alone at run start, the rest in one piece at run finish.
    ASSERT_EQ(writes.size(), 2u);
    // The suite element carries the totals and stands before the cases, so nothing after the
    // declaration can be written until the run is over and the counts are known.
    EXPECT_EQ(writes[0], declaration);
    EXPECT_EQ(writes[0] + writes[1],
              document(0, 3, 0,
                       "<testcase classname=\"integration\" name=\"golden_list_empty\" time=\"0\"/>"
                       "<testcase classname=\"integration\" name=\"golden_unknown_cmd\" time=\"0\"/>"
                       "<testcase classname=\"integration\" "
                       "name=\"pick_spec_zero_agents_emits_prompt_new\" time=\"0\"/>"));
}

// Runs each row as a run of one case, so the document's counts are 0 or 1 and follow from the
// outcome kind alone.
TEST(JunitWriter, TestcaseElementPerOutcome) {
    const auto d = integration_case("golden_list_empty");
    const std::string open = "<testcase classname=\"integration\" name=\"golden_list_empty\" time=";
    // Times lose trailing zeros: 125ms gives 0.125, 1500ms gives 1.5 and 2s gives 2. In output,
    // "]]>" is split over two CDATA sections, so "a]]>b" becomes "a]]" and ">b", and each line
    // break leaves CDATA as &#xA;. Output ending in a newline, such as "out\n", therefore closes
    // with an empty section. A case over its time limit loses its output even when output is
    // shown.
    const struct {
        const char* label;
        OutcomeKind kind;
        std::string message;
        std::optional<Duration> exec_time;
        std::string output;
        bool show_output;
        // Empty for ignored cases: in a run that reaches its end they raise the skipped count but
        // get no element, and a reason such as "why" is dropped with it.
        std::string want; // the testcase element, or nothing
    } table[] = {
        {"ok", OutcomeKind::ok, "", std::nullopt, "", false, open + "\"0\"/>"},
        {"ok, output not shown", OutcomeKind::ok, "", 125ms, "out", false, open + "\"0.125\"/>"},
        {"ok, empty output shown", OutcomeKind::ok, "", std::nullopt, "", true, open + "\"0\"/>"},
        {"ok, output shown", OutcomeKind::ok, "", 2s, "out\n", true,
         open + "\"2\"><system-out><![CDATA[out]]>&#xA;<![CDATA[]]></system-out></testcase>"},
        {"failed", OutcomeKind::failed, "", std::nullopt, "a]]>b\nc", false,
         open + "\"0\"><failure type=\"assert\"/><system-out><![CDATA[a]]]]><![CDATA[>b]]>&#xA;"
                "<![CDATA[c]]></system-out></testcase>"},
        {"failed, no output", OutcomeKind::failed, "", 1500ms, "", true,
         open + "\"1.5\"><failure type=\"assert\"/></testcase>"},
        {"failed with message", OutcomeKind::failed_with_message,
         "test did not exit cleanly after reporting success", std::nullopt, "x", false,
         open + "\"0\"><failure message=\"test did not exit cleanly after reporting success\" "
                "type=\"assert\"/><system-out><![CDATA[x]]></system-out></testcase>"},
        {"failed with message, no output", OutcomeKind::failed_with_message, "m", std::nullopt, "",
         false, open + "\"0\"><failure message=\"m\" type=\"assert\"/></testcase>"},
        {"time limit", OutcomeKind::failed_time_limit, "", 1s, "ignored output", true,
         open + "\"1\"><failure type=\"timeout\"/></testcase>"},
        {"ignored", OutcomeKind::ignored, "", std::nullopt, "", true, ""},
        {"ignored with reason", OutcomeKind::ignored, "why", std::nullopt, "", false, ""},
    };
    for (const auto& row : table) {
        bool success = false;
        const auto writes =
            run_junit({{&d, CaseOutcome{row.kind, row.message}, row.exec_time, row.output}},
                      row.show_output, &success);
        // Decides both the expected failures count and the expected result of the run, so a new
        // outcome kind would count as a failure here unless it is excluded.
        const bool failed = row.kind != OutcomeKind::ok && row.kind != OutcomeKind::ignored;
        const bool ignored = row.kind == OutcomeKind::ignored;
        ASSERT_EQ(writes.size(), 2u) << row.label;
        EXPECT_EQ(writes[0] + writes[1], document(failed ? 1 : 0, 1, ignored ? 1 : 0, row.want))
            << row.label;
        // An ignored case does not make the run fail: run_finish still returns true when nothing
        // else went wrong.
        EXPECT_EQ(success, !failed) << row.label;
    }
}

// Only unit case names are split, at the last "::": parser::tests::reads_numbers gives class
// parser::tests and name reads_numbers, while a name without "::" falls back to class "unit". The
// other kinds keep the whole name under a fixed class, so the integration case a::b stays in one
// piece.
TEST(JunitWriter, ClassnameAndNameByKind) {
    const struct {
        CaseKind kind;
        std::string_view name;
        std::string want;
    } table[] = {
        {CaseKind::integration, "fork_no_context_exits_1", "classname=\"integration\" name=\"fork_no_context_exits_1\""},
        {CaseKind::integration, "a::b", "classname=\"integration\" name=\"a::b\""},
        {CaseKind::unknown, "some::case", "classname=\"unknown\" name=\"some::case\""},
        {CaseKind::unit, "parser::tests::reads_numbers", "classname=\"parser::tests\" name=\"reads_numbers\""},
        {CaseKind::unit, "reads_numbers", "classname=\"unit\" name=\"reads_numbers\""},
        {CaseKind::doc_example, "src/lib.rs - parse (line 12)",
         "classname=\"documentation\" name=\"src/lib.rs - parse (line 12)\""},
    };
    for (const auto& row : table) {
        // Each row works on its own copy of a descriptor, so changing the kind does not carry over
        // to the next row.
        auto d = integration_case(row.name);
        d.kind = row.kind;
        const auto writes = run_junit({{&d, {}, std::nullopt, ""}}, false);
        // The last write holds everything but the declaration, so that prefix is cut from the
        // expected document before comparing.
        EXPECT_EQ(writes.back(),
                  document(0, 1, 0, "<testcase " + row.want + " time=\"0\"/>").substr(declaration.size()));
    }
}

// Both cases are ignored, so the suite has tests="2" and skipped="2" but no testcase elements at
// all.
TEST(JunitWriter, BenchWithoutTestCountsEveryCaseSkipped) {
    const auto a = integration_case("golden_list_empty");
    const auto b = integration_case("golden_unknown_cmd", 118);
    CaseOutcome ignored{OutcomeKind::ignored, ""};
    const auto writes = run_junit({{&a, ignored, std::nullopt, ""}, {&b, ignored, std::nullopt, ""}}, false);
    EXPECT_EQ(writes[0] + writes[1], document(0, 2, 2, ""));
}

// A run that ends early lists every selected case, each with its reason:
// cut off by an interrupt, an error; by --fail-fast, skipped; never started,
// skipped; an ignored case, skipped too, so that `tests` always matches.
TEST(JunitWriter, EarlyEndedDocumentsListEverySelectedCase) {
    // The five cases end differently: passed, failed, ignored, cut off while running and never
    // started. Both the descriptors and the pointers taken to them below must last until the
    // writer has finished.
    const auto ok = integration_case("fork_no_context_exits_1", 10);
    const auto bad = integration_case("golden_list_empty");
    const auto skip = integration_case("golden_list_psyches_empty", 80);
    const auto cut = integration_case("golden_unknown_cmd", 118);
    const auto never = integration_case("pick_spec_zero_agents_emits_prompt_new", 319);
    const std::string tc = "<testcase classname=\"integration\" name=\"";
    // The three cases with an outcome look the same in every row. Unlike in a run that reaches its
    // end, the ignored case gets an element here, holding its reason.
    const std::string finished = tc + "fork_no_context_exits_1\" time=\"0\"/>" + tc +
                                 "golden_list_empty\" time=\"0\"><failure type=\"assert\"/></testcase>" + tc +
                                 "golden_list_psyches_empty\" time=\"0\"><skipped message=\"why\"/></testcase>";
    // Each row's counts add up to the five cases. On an interrupt they are 1 passed, 1 failure, 1
    // error for the case cut off and 2 skipped, the ignored one and the one never started. With
    // --fail-fast the case cut off counts as skipped instead, which gives 0 errors and 3 skipped.
    const struct {
        const char* label;
        bool interrupt;
        // How long the case cut off had been running; it becomes that case's time, so 1500ms gives
        // 1.5 and no value gives 0.
        std::optional<Duration> running_for;
        std::string want;
    } table[] = {
        {"interrupted", true, std::nullopt,
         "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"1\" failures=\"1\" tests=\"5\" "
         "skipped=\"2\" >" + finished + tc + "golden_unknown_cmd\" time=\"0\"><error message=\"the run was "
         "interrupted while this test was running\" type=\"interrupted\"/></testcase>" + tc +
         "pick_spec_zero_agents_emits_prompt_new\" time=\"0\"><skipped message=\"not run: the run was "
         "interrupted before this test started\"/></testcase><system-out/><system-err>test run interrupted: 3 of "
         "5 tests finished</system-err>"},
        {"interrupted, timed", true, 1500ms,
         "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"1\" failures=\"1\" tests=\"5\" "
         "skipped=\"2\" >" + finished + tc + "golden_unknown_cmd\" time=\"1.5\"><error message=\"the run was "
         "interrupted while this test was running\" type=\"interrupted\"/></testcase>" + tc +
         "pick_spec_zero_agents_emits_prompt_new\" time=\"0\"><skipped message=\"not run: the run was "
         "interrupted before this test started\"/></testcase><system-out/><system-err>test run interrupted: 3 of "
         "5 tests finished</system-err>"},
        {"--fail-fast", false, std::nullopt,
         "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"1\" tests=\"5\" "
         "skipped=\"3\" >" + finished + tc + "golden_unknown_cmd\" time=\"0\"><skipped message=\"not finished: "
         "--fail-fast ended the run after a failure while this test was running\"/></testcase>" + tc +
         "pick_spec_zero_agents_emits_prompt_new\" time=\"0\"><skipped message=\"not run: --fail-fast ended "
         "the run after a failure\"/></testcase><system-out/><system-err/>"},
    };
    for (const auto& row : table) {
        RecordingOutput out;
        auto w = runner::make_junit_writer(out, false);
        w->run_start(5, std::nullopt);
        RunSummary summary;
        summary.total = 5;
        // No case_start is sent before the outcomes. Which cases were running or waiting reaches
        // the writer through the lists in the final summary, not from events.
        w->case_outcome(ok, {OutcomeKind::ok, ""}, std::nullopt, "", summary);
        w->case_outcome(bad, {OutcomeKind::failed, ""}, std::nullopt, "", summary);
        w->case_outcome(skip, {OutcomeKind::ignored, "why"}, std::nullopt, "", summary);
        // One case each passed, failed and was ignored. Their sum is the 3 in "3 of 5 tests
        // finished", so an ignored case counts as finished.
        summary.passed = summary.failed = summary.ignored = 1;
        // The unfinished and not started lists make up the gap between the 3 finished cases and
        // the total of 5. Without them the document would declare five tests and list fewer.
        summary.unfinished = {{&cut, row.running_for}};
        summary.not_started = {&never};
        // A run ends with exactly one of these two calls. In this test the choice of call is what
        // tells an interrupt from --fail-fast, since the summary is filled the same way for both.
        if (row.interrupt)
            w->run_interrupted(summary, 1s);
        else
            EXPECT_FALSE(w->run_finish(summary, 1s));
        // Each `want` opens the testsuite element itself, because document() cannot express the
        // errors count or the text in system-err; the closing tags are added here.
        EXPECT_EQ(out.all(), declaration + "<testsuites>" + row.want + "</testsuite></testsuites>\n") << row.label;
    }
}

// The file's form of an early end: every case cut off, and every case never
// started, says in its element's text what ended the run, when, and how long
// the case had run; the message and the counts are as on standard output.
TEST(JunitWriter, FileFormSaysWhyEachCaseCutOffHasNoResult) {
    const auto bad = integration_case("golden_list_empty");
    const auto cut = integration_case("golden_unknown_cmd", 118);
    const auto never = integration_case("pick_spec_zero_agents_emits_prompt_new", 319);
    const std::string tc = "<testcase classname=\"integration\" name=\"";
    // The case has neither a message nor any output, so the file form falls back to "the test
    // failed". Standard output form would have no message attribute at all.
    const std::string failed = tc + "golden_list_empty\" time=\"0.25\"><failure message=\"the test failed\" "
                                    "type=\"assert\"/></testcase>";
    // The three cases split into 1 failure, 1 error and 1 skipped on an interrupt, and into 1
    // failure and 2 skipped with --fail-fast. The system-err line appears for interrupts only.
    const struct {
        const char* label;
        bool interrupt;
        // Inserted after "interrupted by" in the element's text. When it is empty the words "by
        // ..." disappear, and the sentence goes straight on to "after 1.000s".
        std::string by;
        // Appears in two formats: the time attribute is trimmed, as in 0.75, while the text has
        // three decimals, as in "for 0.750s". Without a value the attribute is 0 and the bracketed
        // part of the text is left out.
        std::optional<Duration> running_for;
        std::string want;
    } table[] = {
        {"interrupted by a signal a process sent", true, "SIGTERM from process 42 (timeout)", 750ms,
         file_document(1, 3, 1,
                       failed + tc + "golden_unknown_cmd\" time=\"0.75\"><error message=\"the run was interrupted "
                       "while this test was running\" type=\"interrupted\">the run was interrupted by SIGTERM from "
                       "process 42 (timeout) after 1.000s, while this test was running (for 0.750s); it has no "
                       "result</error></testcase>" + tc + "pick_spec_zero_agents_emits_prompt_new\" time=\"0\">"
                       "<skipped message=\"not run: the run was interrupted before this test started\">not run: the "
                       "run was interrupted by SIGTERM from process 42 (timeout) after 1.000s, before this test "
                       "started</skipped></testcase>",
                       1, "<system-err>test run interrupted: 1 of 3 tests finished</system-err>")},
        {"interrupted, nothing known of it", true, "", std::nullopt,
         file_document(1, 3, 1,
                       failed + tc + "golden_unknown_cmd\" time=\"0\"><error message=\"the run was interrupted "
                       "while this test was running\" type=\"interrupted\">the run was interrupted after 1.000s, "
                       "while this test was running; it has no result</error></testcase>" + tc +
                       "pick_spec_zero_agents_emits_prompt_new\" time=\"0\"><skipped message=\"not run: the run was "
                       "interrupted before this test started\">not run: the run was interrupted after 1.000s, "
                       "before this test started</skipped></testcase>",
                       1, "<system-err>test run interrupted: 1 of 3 tests finished</system-err>")},
        {"--fail-fast", false, "", 750ms,
         file_document(1, 3, 2,
                       failed + tc + "golden_unknown_cmd\" time=\"0.75\"><skipped message=\"not finished: "
                       "--fail-fast ended the run after a failure while this test was running\">not finished: "
                       "--fail-fast ended the run after 1.000s, when golden_list_empty failed, while this test was "
                       "running (for 0.750s); it has no result</skipped></testcase>" + tc +
                       "pick_spec_zero_agents_emits_prompt_new\" time=\"0\"><skipped message=\"not run: --fail-fast "
                       "ended the run after a failure\">not run: --fail-fast ended the run after 1.000s, when "
                       "golden_list_empty failed, before this test started</skipped></testcase>")},
    };
    for (const auto& row : table) {
        RecordingOutput out;
        // The third argument selects the file form, with the suite named golden_live, a timestamp,
        // a host name and failure texts.
        auto w = runner::make_junit_writer(out, false, true);
        w->run_start(3, std::nullopt);
        RunSummary summary;
        summary.total = 3;
        // The 250ms give the time="0.25" in `failed`, and the final summary's 1s gives the "after
        // 1.000s" in every text.
        w->case_outcome(bad, {OutcomeKind::failed, ""}, 250ms, "", summary);
        summary.failed = 1;
        summary.unfinished = {{&cut, row.running_for}};
        summary.not_started = {&never};
        summary.interrupted_by = row.by;
        // Names the case whose failure ended the run, which the texts quote as "when
        // golden_list_empty failed". It is borrowed like the other descriptors and stays unset on
        // an interrupt, although a case has failed there too.
        if (!row.interrupt) summary.fail_fast_failure = &bad;
        if (row.interrupt)
            w->run_interrupted(summary, 1s);
        else
            EXPECT_FALSE(w->run_finish(summary, 1s));
        EXPECT_EQ(mask_timestamp(out.all()), row.want) << row.label;
    }
}

// The file's timestamp is the run's start in UTC, to the second.
TEST(JunitWriter, FileFormTimestampIsTheRunsStart) {
    using namespace std::chrono;
    // The dates cover the epoch, the last hour of a day and a leap day. The fields 9h and 5min
    // must be padded to two digits, as in 09:05:59.
    const struct {
        sys_seconds moment;
        std::string text;
    } table[] = {
        {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00Z"},
        {sys_days{2026y / 12 / 17} + 23h + 57min + 1s, "2026-12-17T23:57:01Z"},
        {sys_days{2024y / 2 / 29} + 9h + 5min + 59s, "2024-02-29T09:05:59Z"},
    };
    // The added 999ms must be cut off, not rounded: with rounding, the first row would give
    // 00:00:01 instead of 00:00:00.
    for (const auto& row : table) EXPECT_EQ(runner::iso8601_utc(row.moment + 999ms), row.text);

    RecordingOutput out;
    auto w = runner::make_junit_writer(out, false, true);
    // The clock is read on both sides of run_start, because the second may change in between.
    // Either reading is then a valid start time, and the check below accepts both.
    const auto before = floor<seconds>(system_clock::now());
    w->run_start(0, std::nullopt);
    const auto after = system_clock::now();
    // An empty run with no cases still yields a full document, which is needed here because the
    // timestamp is written with the suite element at the end.
    w->run_finish(RunSummary{}, 1s);
    std::smatch m;
    const std::string doc = out.all();
    ASSERT_TRUE(std::regex_search(doc, m, std::regex(" timestamp=\"([^\"]+)\""))) << doc;
    EXPECT_TRUE(m[1].str() == runner::iso8601_utc(before) || m[1].str() == runner::iso8601_utc(after)) << doc;
}

// The GOLDEN_JUNIT_PATH form: each failure has a message and, when there is
// one, the failure notice as its text; everything else as on standard output.
TEST(JunitWriter, FailureTextFormGivesEachFailureAMessageAndItsNotice) {
    const auto d = integration_case("golden_list_empty");
    // The time matches the 500ms that every row passes below, and the start tag is left open
    // because in this form each row has at least a failure element inside it.
    const std::string open = "<testcase classname=\"integration\" name=\"golden_list_empty\" time=\"0.5\">";
    // A notice starts at "thread '", and its second line becomes the failure's message. The header
    // line with the source position is not used as the message but stays in the failure's text.
    const std::string notice = "thread 'golden_list_empty' (2) failed at tests/golden_live.cpp:83:5:\n"
                               "assertion `left == right` failed: exit code\n  left: 7\n right: 0\n";
    // The notice as the writer must encode it: one CDATA section for each line, joined by &#xA;.
    // The last section is empty because the notice ends in a newline.
    const std::string notice_cdata = "<![CDATA[thread 'golden_list_empty' (2) failed at tests/golden_live.cpp:83:5:]]>"
                                     "&#xA;<![CDATA[assertion `left == right` failed: exit code]]>&#xA;<![CDATA[  left: "
                                     "7]]>&#xA;<![CDATA[ right: 0]]>&#xA;<![CDATA[]]>";
    // Without a notice the message is the first line that is not empty, stripped of its carriage
    // return: "\nsomething broke\r\nmore" gives "something broke", and the failure has no text.
    // The whole output still goes to system-out, notice included, except for a time limit, where
    // output is dropped.
    const struct {
        const char* label;
        OutcomeKind kind;
        // `summary` is passed on as the third member of the outcome and becomes the text of a time
        // limit failure. Its default lets the other rows leave it out.
        std::string message, output, want, summary = "";
    } table[] = {
        {"a notice after the case's own output", OutcomeKind::failed, "", "tool said\n\n" + notice,
         "<failure message=\"assertion `left == right` failed: exit code\" type=\"assert\">" + notice_cdata +
             "</failure><system-out><![CDATA[tool said]]>&#xA;&#xA;" + notice_cdata + "</system-out>"},
        {"no notice: the first line of the output", OutcomeKind::failed, "", "\nsomething broke\r\nmore",
         "<failure message=\"something broke\" type=\"assert\"/><system-out><![CDATA[]]>&#xA;<![CDATA[something "
         "broke]]>&#xD;&#xA;<![CDATA[more]]></system-out>"},
        {"no output at all", OutcomeKind::failed, "", "", "<failure message=\"the test failed\" type=\"assert\"/>"},
        {"the runner's message", OutcomeKind::failed_with_message, "the test failed after reporting success", "",
         "<failure message=\"the test failed after reporting success\" type=\"assert\"><![CDATA[the test failed "
         "after reporting success]]></failure>"},
        {"time limit", OutcomeKind::failed_time_limit, "", "slow",
         "<failure message=\"time limit exceeded\" type=\"timeout\"/>"},
        {"time limit, with the limit", OutcomeKind::failed_time_limit, "", "slow",
         "<failure message=\"time limit exceeded\" type=\"timeout\">the test ran for 0.500s, at or beyond its "
         "critical time of 0.200s (--ensure-time)</failure>",
         "the test ran for 0.500s, at or beyond its critical time of 0.200s (--ensure-time)"},
    };
    for (const auto& row : table) {
        RecordingOutput out;
        auto w = runner::make_junit_writer(out, false, true);
        w->run_start(1, std::nullopt);
        // The outcome comes with an empty summary, and the totals follow at run_finish. The
        // document still shows one test and one failure, so its counts are taken from the final
        // summary.
        w->case_outcome(d, {row.kind, row.message, row.summary}, 500ms, row.output, RunSummary{});
        RunSummary summary;
        summary.total = summary.failed = 1;
        w->run_finish(summary, 1s);
        EXPECT_EQ(mask_timestamp(out.all()), file_document(1, 1, 0, open + row.want + "</testcase>")) << row.label;
    }
}

// Discovery and filter events leave no output at all, and the events of a case are held back until
// the end. Output is switched on and the case fails with "boom", the combination that would show
// soonest if something were written early.
TEST(JunitWriter, NoEventButRunStartAndFinishWrites) {
    RecordingOutput out;
    auto w = runner::make_junit_writer(out, true);
    const auto d = integration_case("golden_list_empty");
    w->discovery_start();
    w->case_discovered(d, false, "test");
    w->discovery_finish(1, 0, 0);
    w->filtered_out(13);
    EXPECT_TRUE(out.writes.empty());
    // The other tests pass no value as the second argument. Giving one must not add anything to
    // what is written at this point.
    w->run_start(1, std::uint64_t{5});
    w->case_start(d);
    w->case_timeout(d);
    w->case_outcome(d, CaseOutcome{OutcomeKind::failed, ""}, std::nullopt, "boom", RunSummary{});
    // Compares the whole list of writes, so an extra empty write would also make the test fail.
    EXPECT_EQ(out.writes, std::vector<std::string>{declaration});
}

// Names and messages go into attributes delimited by double quotes, so <, >, & and the quote
// itself must all be replaced. A raw quote would end the value early.
TEST(JunitWriter, AttributeValuesAreEscaped) {
    const auto d = integration_case("a<b>&\"c\"");
    const auto writes = run_junit(
        {{&d, CaseOutcome{OutcomeKind::failed_with_message, "said \"no\" & <left>"}, std::nullopt, ""}},
        false);
    EXPECT_EQ(writes[0] + writes[1],
              document(1, 1, 0,
                       "<testcase classname=\"integration\" name=\"a&lt;b&gt;&amp;&quot;c&quot;\" "
                       "time=\"0\"><failure message=\"said &quot;no&quot; &amp; &lt;left&gt;\" "
                       "type=\"assert\"/></testcase>"));
}

#ifdef XMLLINT

// Runs xmllint on documents written to a scratch directory.
class Xmllint : public ::testing::Test {
protected:
    // Every test gets a directory of its own. The two random numbers in its name keep test
    // processes that run side by side from overwriting each other's report.
    void SetUp() override {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("report_writers_test_" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Every document goes to the same file name, so a save replaces the one before; xpath_string
    // depends on this to query the latest. The stream is a temporary, destroyed and thereby
    // flushed and closed at the end of its statement, before xmllint opens the file. Binary mode
    // keeps the bytes free of newline translation.
    std::string save(const std::string& doc) {
        const auto path = (dir_ / "report.xml").string();
        std::ofstream(path, std::ios::binary) << doc;
        return path;
    }

    // A file that cannot be opened reads as an empty string, not as an error, so callers check the
    // exit status of the command as well.
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // xmllint --noout: status 0 and nothing on standard error.
    ::testing::AssertionResult well_formed(const std::string& doc) {
        // Saving here is also what gives xpath_string its document, so a test has to call
        // well_formed before its first query.
        const std::string file = save(doc);
        const auto err = dir_ / "noout.err";
        const std::string cmd =
            std::string("'") + XMLLINT + "' --noout '" + file + "' 2>'" + err.string() + "'";
        // Standard error goes to a file so that it can be examined afterwards. A warning that
        // leaves the status at 0 still fails the check, and its text is shown together with the
        // document.
        const int rc = std::system(cmd.c_str());
        const std::string diagnostics = slurp(err);
        if (rc == 0 && diagnostics.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "xmllint: " << diagnostics << "\ndocument: " << doc;
    }

    // The string value of an XPath expression over the last saved document.
    std::string xpath_string(const std::string& expr) {
        const auto out = dir_ / "xpath.out";
        // The expression is put between single quotes for the shell, so it must not contain one;
        // the callers use double quotes for XPath strings, as in @name="case_0".
        const std::string cmd = std::string("'") + XMLLINT + "' --xpath '" + expr + "' '" +
                                (dir_ / "report.xml").string() + "' >'" + out.string() + "'";
        // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
        // in a function that returns a string.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string text = slurp(out);
        // Just one newline is removed, so those that belong to the value remain: for the output
        // "x\n" the file holds "x\n\n", and "x\n" is returned.
        if (!text.empty() && text.back() == '\n') text.pop_back(); // xmllint ends the value with one
        return text;
    }

    // Holds the saved report and the files that catch xmllint's output and errors, so removing it
    // cleans up everything a test has written.
    std::filesystem::path dir_;
};

// Puts one case per row into a single document, so a row whose output broke out of its element
// would also disturb the counts or the values of the others.
TEST_F(Xmllint, SystemOutReadsBackAsTheCapturedOutput) {
    std::string all_bytes;
    // Includes NUL, the other control characters and the bytes from 0x80 up, which do not form
    // valid UTF-8 in this sequence.
    for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
    // A reader turns a raw CR LF into a single LF, so the carriage return rows come back intact
    // only because the writer uses &#xD;. The "s" suffix on the row with \0 keeps the text after
    // the NUL, where a plain literal would end. In "\xff\xc3(" each of the two bad bytes becomes
    // one U+FFFD and the bracket survives.
    const struct {
        std::string output;
        std::string read_back; // what an XML reader sees
    } table[] = {
        {"a]]>b\nc", "a]]>b\nc"},
        {"x\n", "x\n"},
        {"a\n\nb", "a\n\nb"},
        {"\n\n", "\n\n"},
        {"<?xml version=\"1.0\"?><?pi?>", "<?xml version=\"1.0\"?><?pi?>"},
        {"]]]]>>]]>", "]]]]>>]]>"},
        {"</system-out></testcase><![CDATA[x]]>&amp;&#xA;", "</system-out></testcase><![CDATA[x]]>&amp;&#xA;"},
        {"<![CDATA[\nx", "<![CDATA[\nx"},
        {"\nthread 'golden_list_empty' (2) failed at tests\\golden_live.cpp:80:5:\n"
         "assertion `left == right` failed\n  left: 1\n right: 0\n",
         "\nthread 'golden_list_empty' (2) failed at tests\\golden_live.cpp:80:5:\n"
         "assertion `left == right` failed\n  left: 1\n right: 0\n"},
        {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x8e\x89\ttab", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x8e\x89\ttab"},
        // Ill-formed UTF-8 reads back with U+FFFD.
        {"bad \xff\xc3(", "bad \xef\xbf\xbd\xef\xbf\xbd("},
        // Characters XML cannot hold read back as their visible escapes.
        {"\x1b[31mred\x1b[0m\n", "\\u001b[31mred\\u001b[0m\n"},
        {"nul\0bell\a\x0b\x0c"s, "nul\\u0000bell\\u0007\\u000b\\u000c"},
        {"\xef\xbf\xbe\xef\xbf\xbf", "\\ufffe\\uffff"},
        {"crlf\r\nlone\rend\r", "crlf\r\nlone\rend\r"},
        {"\r\n\r\n", "\r\n\r\n"},
        {all_bytes, ""}, // checked for well-formedness only
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(table); ++i) names.push_back("case_" + std::to_string(i));
    std::vector<CaseDescriptor> cases;
    // All descriptors are made before any pointer to them is taken in the loop below. Taking
    // &cases[i] while the vector still grows could leave pointers into storage it has given up.
    for (const auto& n : names) cases.push_back(integration_case(n));
    std::vector<Reported> outcomes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Failed cases and passing cases with --show-output both carry their output.
        const OutcomeKind kind = i % 2 ? OutcomeKind::ok : OutcomeKind::failed;
        outcomes.push_back({&cases[i], CaseOutcome{kind, ""}, Duration(1'000 * i), table[i].output});
    }
    const auto writes = run_junit(outcomes, true);
    const std::string doc = writes[0] + writes[1];
    ASSERT_TRUE(well_formed(doc));
    // Line breaks inside the output are written as character references, so the only newline byte
    // is the one that ends the document.
    EXPECT_EQ(doc.find('\n'), doc.size() - 1); // one line
    EXPECT_EQ(xpath_string("count(//testcase)"), std::to_string(cases.size()));
    // Cases with an even index fail, which makes (n + 1) / 2 failures: with 17 rows, indexes 0 to
    // 16, that is 9.
    EXPECT_EQ(xpath_string("string(/testsuites/testsuite/@failures)"), std::to_string((cases.size() + 1) / 2));
    // Stops one short of the end because the last row, with all byte values, has no read-back text
    // to compare. It must therefore stay the last row.
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        EXPECT_EQ(xpath_string("string(//testcase[@name=\"" + names[i] + "\"]/system-out)"),
                  table[i].read_back)
            << names[i];
    }
}

TEST_F(Xmllint, AwkwardNamesAndMessagesKeepTheDocumentWellFormed) {
    const std::string name = "a<b>&\"c\" 'd'\t\x1b";
    const std::string message = "said \"no\" & <left>\nnext line\0"s;
    const auto d = integration_case(name);
    const auto writes = run_junit(
        {{&d, CaseOutcome{OutcomeKind::failed_with_message, message}, std::nullopt, "out"}}, false);
    const std::string doc = writes[0] + writes[1];
    ASSERT_TRUE(well_formed(doc));
    EXPECT_EQ(xpath_string("string(//testcase/@name)"), "a<b>&\"c\" 'd'\t\\u001b");
    EXPECT_EQ(xpath_string("string(//testcase/failure/@message)"), "said \"no\" & <left>\nnext line\\u0000");
    EXPECT_EQ(xpath_string("string(//testcase/failure/@type)"), "assert");
}

TEST_F(Xmllint, EveryOutcomeGivesAWellFormedDocument) {
    // All six outcomes share this descriptor, so the document also holds several elements with the
    // same name, and none of them may be merged or lost.
    const auto d = integration_case("golden_list_empty");
    const std::vector<Reported> outcomes = {
        {&d, {OutcomeKind::ok, ""}, 1ms, "shown"},
        {&d, {OutcomeKind::ok, ""}, std::nullopt, ""},
        {&d, {OutcomeKind::failed, ""}, std::nullopt, ""},
        {&d, {OutcomeKind::failed_with_message, "m"}, 2ms, "note"},
        {&d, {OutcomeKind::failed_time_limit, ""}, 3s, "slow"},
        {&d, {OutcomeKind::ignored, "why"}, std::nullopt, ""},
    };
    for (const bool show : {false, true}) {
        const auto writes = run_junit(outcomes, show);
        ASSERT_TRUE(well_formed(writes[0] + writes[1]));
        // Five of the six outcomes have an element; the ignored one is only counted as skipped,
        // since this run reaches its end.
        EXPECT_EQ(xpath_string("count(//testcase)"), "5");
        // Without show_output only the failure with the output "note" has a system-out. Showing
        // output adds the passed case with "shown", while "slow" from the time limit case is left
        // out both times.
        EXPECT_EQ(xpath_string("count(//testcase/system-out)"), show ? "2" : "1");
        EXPECT_EQ(xpath_string("string(/testsuites/testsuite/@skipped)"), "1");
    }
}

#endif // XMLLINT

} // namespace

namespace {

// Output past the spill threshold, with multibyte sequences, ill-formed
// bytes, "]]>" and line breaks all through it and a failure notice at the end.
std::string large_output() {
    // The repeated line is 31 bytes long, and 65536 leaves a remainder of 2 when divided by 31, so
    // each cut between appended chunks falls 2 bytes further into the line. A third cut would fall
    // 6 bytes in, between the two bytes of the accented letter.
    std::string text;
    while (text.size() < 3 * runner::CapturedOutput::spill_threshold)
        text += "line \xc3\xa9\xe2\x9c\x93 ]]> <? \xff\xc3( \"q\" \\ \x1b\r\n";
    // The message line ends in an incomplete UTF-8 sequence, so the message too has to pass
    // through the replacement of bad bytes: "it broke\xe2\x9c" becomes "it broke" and one U+FFFD.
    return text + "\nthread 'golden_list_empty' (2) failed at x.cpp:1:1:\nit broke\xe2\x9c\n  left: [1, 2]\n";
}

TEST(LargeOutput, StreamedFromTheScratchFileAsWholeTextWouldBe) {
    const auto d = integration_case("golden_list_empty");
    const std::string text = large_output();
    runner::CapturedOutput captured;
    for (std::size_t at = 0; at < text.size(); at += 65536) captured.append(std::string_view(text).substr(at, 65536));
    // Stops the test if the output is still in memory, since everything below would then pass
    // without reading the scratch file.
    ASSERT_TRUE(captured.spilled());
    ASSERT_EQ(captured.read_all(), text);
    // The expected text is converted in one go, while the writers work through the output in
    // pieces. Both agree only if a character that lies across the edge of a piece is put together
    // again before it is judged to be ill-formed.
    const std::string lossy = runner::utf8_lossy(text);
    // Searches from the end for the last notice; the + 1 skips the newline that was part of the
    // search text, so the notice begins at "thread".
    const std::string notice = text.substr(text.rfind("\nthread '") + 1);
    const std::string open = "<testcase classname=\"integration\" name=\"golden_list_empty\" time=\"0.5\">";
    const std::string system_out = "<system-out>" + runner::cdata(lossy) + "</system-out></testcase>";
    const struct {
        bool failure_text;
        std::string failure;
    } rows[] = {
        {false, "<failure type=\"assert\"/>"},
        {true, "<failure message=\"it broke\xef\xbf\xbd\" type=\"assert\">" +
                   runner::cdata(runner::utf8_lossy(notice)) + "</failure>"},
    };
    for (const auto& row : rows) {
        RecordingOutput out;
        auto w = runner::make_junit_writer(out, false, row.failure_text);
        w->run_start(1, std::nullopt);
        // The same captured output serves both rows and the JSON writer further down, so reading
        // it must not use it up. It also outlives run_finish, where the document is completed.
        w->case_outcome_captured(d, {OutcomeKind::failed, ""}, 500ms, captured, RunSummary{});
        RunSummary summary;
        summary.total = summary.failed = 1;
        w->run_finish(summary, 1s);
        const std::string want = row.failure_text ? file_document(1, 1, 0, open + row.failure + system_out)
                                                  : document(1, 1, 0, open + row.failure + system_out);
        // Compared inside EXPECT_TRUE, so a mismatch reports the row's flag and does not print two
        // documents of this size.
        EXPECT_TRUE(mask_timestamp(out.all()) == want) << row.failure_text;
        // Written in pieces, none of them the size of the output.
        for (const std::string& piece : out.writes) EXPECT_LE(piece.size(), 2 * runner::PieceWriter::flush_at);
    }
    RecordingOutput out;
    auto json = runner::make_json_writer(out, false);
    // The JSON writer needs no run_start here and writes during the event itself, so the complete
    // line is there to compare right after this call.
    json->case_outcome_captured(d, {OutcomeKind::failed, ""}, std::nullopt, captured, RunSummary{});
    EXPECT_TRUE(out.all() == "{ \"type\": \"test\", \"name\": \"golden_list_empty\", \"event\": \"failed\", "
                             "\"stdout\": \"" + runner::json_escape(lossy) + "\" }\n");
    // More than one write shows that the event was passed on in pieces and not first assembled as
    // one string.
    EXPECT_GT(out.writes.size(), 1u);
}

// The counterpart to the streaming test: an event with little output must arrive as a single write
// that holds the complete line with its newline.
TEST(LargeOutput, ASmallEventIsOneWrite) {
    const auto d = integration_case("golden_list_empty");
    RecordingOutput out;
    auto json = runner::make_json_writer(out, false);
    json->case_outcome(d, {OutcomeKind::failed, ""}, std::nullopt, "boom\n", RunSummary{});
    EXPECT_EQ(out.writes, std::vector<std::string>{"{ \"type\": \"test\", \"name\": \"golden_list_empty\", "
                                                   "\"event\": \"failed\", \"stdout\": \"boom\\n\" }\n"});
}

} // namespace
