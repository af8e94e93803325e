// The pieces behind the console report: time and log formats, the pretty and
// terse writers on a recording output, capture, and the run loop's thread
// limit, spawn failure and long-running warning.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/capture.h"
#include "runner/console_output.h"
#include "runner/fail.h"
#include "runner/report_formats.h"
#include "runner/run_loop.h"
#include "runner/utf8.h"

namespace runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Records what a writer writes; colour shows as "<N>" and "</>".
class RecordingOutput : public Output {
public:
    // Bytes and colour changes go into one string, so a test also sees where a colour begins and
    // ends: "<2>ok</>" colours the word and nothing after it.
    std::string text;
    void write(std::string_view bytes) override { text += bytes; }
    void set_colour(int colour) override { text += "<" + std::to_string(colour) + ">"; }
    void reset_colour() override { text += "</>"; }
};

// Sets only the name and kind. A case that is really going to run also needs its adapter, which
// the run loop tests assign themselves.
CaseDescriptor descriptor(std::string_view name, CaseKind kind = CaseKind::integration) {
    CaseDescriptor d;
    d.name = name;
    d.kind = kind;
    return d;
}

TEST(TimeFormat, SecondsWithThreeAndTwoDecimals) {
    // The rows cover rounding. 0.125 is exact in binary, so two decimals is a true tie and goes to
    // the even digit, "0.12". 999.6 ms carries over into the seconds as "1.000s". Minutes are not
    // split off, so 75 s stays "75.00s".
    struct Row {
        nanoseconds time;
        const char* three;
        const char* two;
    } rows[] = {
        {nanoseconds(0), "0.000s", "0.00s"},
        {milliseconds(125), "0.125s", "0.12s"},
        {nanoseconds(1'234'567'891), "1.235s", "1.23s"},
        {nanoseconds(999'600'000), "1.000s", "1.00s"},
        {std::chrono::seconds(75), "75.000s", "75.00s"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(seconds3(row.time), row.three);
        EXPECT_EQ(seconds2(row.time), row.two);
    }
}

TEST(LogLine, WordNameAndTime) {
    CaseDescriptor plain = descriptor("golden_list_empty");
    CaseDescriptor with_reason = descriptor("slow_case");
    with_reason.has_ignore_reason = true;
    with_reason.ignore_reason = "too slow";
    // The line is the outcome word, the name and then the time, which is left out when there is
    // none. A message or reason follows the word after a colon, before the name.
    struct Row {
        const CaseDescriptor* desc;
        CaseOutcome outcome;
        std::optional<Duration> time;
        const char* line;
    } rows[] = {
        {&plain, {OutcomeKind::ok, ""}, std::nullopt, "ok golden_list_empty\n"},
        {&plain, {OutcomeKind::ok, ""}, milliseconds(125), "ok golden_list_empty <0.125s>\n"},
        {&plain, {OutcomeKind::failed, ""}, std::nullopt, "failed golden_list_empty\n"},
        {&plain, {OutcomeKind::failed_with_message, "boom"}, std::nullopt,
         "failed: boom golden_list_empty\n"},
        {&plain, {OutcomeKind::failed_time_limit, ""}, milliseconds(1500),
         "failed (time limit exceeded) golden_list_empty <1.500s>\n"},
        {&plain, {OutcomeKind::ignored, ""}, std::nullopt, "ignored golden_list_empty\n"},
        {&with_reason, {OutcomeKind::ignored, "too slow"}, std::nullopt, "ignored: too slow slow_case\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(log_line(*row.desc, row.outcome, row.time), row.line);
}

TEST(PrettyWriter, RunStartCountsAndSeed) {
    // Only a count of 1 takes the singular, so 0 reads "0 tests". The last seed is the largest
    // 64-bit unsigned value and would show as negative if it passed through a signed type.
    struct Row {
        std::size_t count;
        std::optional<std::uint64_t> seed;
        const char* text;
    } rows[] = {
        {0, std::nullopt, "\nrunning 0 tests\n"},
        {1, std::nullopt, "\nrunning 1 test\n"},
        {14, std::nullopt, "\nrunning 14 tests\n"},
        {14, 18446744073709551615u, "\nrunning 14 tests (shuffle seed: 18446744073709551615)\n"},
    };
    for (const Row& row : rows) {
        RecordingOutput out;
        // The writer is a temporary and is gone after this statement; its text survives because it
        // was written straight to the recording output.
        make_pretty_writer(out, true, false, std::nullopt, false)->run_start(row.count, row.seed);
        EXPECT_EQ(out.text, row.text);
    }
}

TEST(PrettyWriter, StatusWordsAndColours) {
    const CaseDescriptor d = descriptor("a_case");
    RunSummary summary;
    // Serial and parallel rows expect the same full line. In a serial run the name comes from
    // case_start, in a parallel one from case_outcome. A failure message does not appear on the
    // status line, only the word FAILED.
    struct Row {
        OutcomeKind kind;
        bool colour;
        bool parallel;
        const char* text;
    } rows[] = {
        {OutcomeKind::ok, true, false, "test a_case ... <2>ok</>\n"},
        {OutcomeKind::ok, false, false, "test a_case ... ok\n"},
        {OutcomeKind::failed, true, true, "test a_case ... <1>FAILED</>\n"},
        {OutcomeKind::failed_with_message, true, false, "test a_case ... <1>FAILED</>\n"},
        {OutcomeKind::failed_time_limit, true, false,
         "test a_case ... <1>FAILED (time limit exceeded)</>\n"},
        {OutcomeKind::ignored, true, true, "test a_case ... <3>ignored</>\n"},
    };
    for (const Row& row : rows) {
        RecordingOutput out;
        auto writer = make_pretty_writer(out, row.colour, row.parallel, std::nullopt, false);
        writer->case_start(d);
        writer->case_outcome(d, {row.kind, ""}, std::nullopt, "", summary);
        EXPECT_EQ(out.text, row.text);
    }
}

TEST(PrettyWriter, ParallelRunWritesNothingAtCaseStart) {
    RecordingOutput out;
    const CaseDescriptor d = descriptor("a_case");
    auto writer = make_pretty_writer(out, false, true, std::nullopt, false);
    // Another case could finish and print between the start and the outcome of this one, so a
    // parallel run holds the name back until the outcome.
    writer->case_start(d);
    EXPECT_EQ(out.text, "");
    // The warning is a complete line of its own. The call passes no duration, so "60 seconds" is
    // fixed text.
    writer->case_timeout(d);
    EXPECT_EQ(out.text, "test a_case has been running for over 60 seconds\n");
}

TEST(PrettyWriter, TimeTagColouredByTheLimitsOfTheKind) {
    TimeOptions limits; // integration: warn 500 ms, critical 1000 ms
    const CaseDescriptor integration = descriptor("i");
    const CaseDescriptor unknown = descriptor("u", CaseKind::unknown);
    RunSummary summary;
    // The limits are inclusive: 499 ms is plain, exactly 500 ms gets the warning colour 3 and
    // exactly 1000 ms the critical colour 1. The word stays ok in each row, since the tag only
    // informs. In "<0.499s>" the angle brackets belong to the tag and are not a colour mark. A
    // case of unknown kind has no limits, so even 5 s stays plain.
    struct Row {
        const CaseDescriptor* desc;
        Duration time;
        bool colour;
        const char* text;
    } rows[] = {
        {&integration, milliseconds(499), true, "test i ... <2>ok</> <0.499s>\n"},
        {&integration, milliseconds(500), true, "test i ... <2>ok</><3> <0.500s></>\n"},
        {&integration, milliseconds(1000), true, "test i ... <2>ok</><1> <1.000s></>\n"},
        {&integration, milliseconds(1000), false, "test i ... ok <1.000s>\n"},
        {&unknown, milliseconds(5000), true, "test u ... <2>ok</> <5.000s>\n"},
    };
    for (const Row& row : rows) {
        RecordingOutput out;
        auto writer = make_pretty_writer(out, row.colour, true, limits, false);
        writer->case_outcome(*row.desc, {OutcomeKind::ok, ""}, row.time, "", summary);
        EXPECT_EQ(out.text, row.text);
    }
    // Without time options no tag is written, even when a time is given.
    RecordingOutput out;
    // A time is passed but no limits, which shows that the options and not the time decide about
    // the tag.
    make_pretty_writer(out, false, true, std::nullopt, false)
        ->case_outcome(integration, {OutcomeKind::ok, ""}, milliseconds(3), "", summary);
    EXPECT_EQ(out.text, "test i ... ok\n");
}

TEST(PrettyWriter, RunFinishSectionsAndResult) {
    const CaseDescriptor b = descriptor("b_case"), a = descriptor("a_case"), t = descriptor("t_case"),
                         q = descriptor("quiet_case");
    RunSummary summary;
    // The counts are set by hand and printed as they are. The 3 failures are the two ordinary ones
    // plus the one that exceeded its time.
    summary.passed = 1;
    summary.failed = 3;
    summary.ignored = 2;
    summary.filtered_out = 4;
    summary.successes = {{&q, ""}};
    // Given as b before a on purpose: the output blocks keep this order, while the list of names
    // below them is sorted. The ill-formed byte FF is shown as U+FFFD.
    summary.failures = {{&b, "bad \xff"}, {&a, "out\n"}};
    summary.time_failures = {{&t, ""}};
    RecordingOutput out;
    // The last argument turns on the section for successes. Cases with empty output, such as
    // quiet_case and t_case, appear in the name list but get no "----" block.
    auto writer = make_pretty_writer(out, true, false, std::nullopt, true);
    // The return value reports whether the whole run succeeded, so a nonzero failure count must
    // give false.
    EXPECT_FALSE(writer->run_finish(summary, milliseconds(1234)));
    EXPECT_EQ(out.text,
              "\nsuccesses:\n\nsuccesses:\n    quiet_case\n"
              "\nfailures:\n\n---- b_case stdout ----\nbad \xEF\xBF\xBD\n---- a_case stdout ----\nout\n\n"
              "\nfailures:\n    a_case\n    b_case\n"
              "\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    t_case\n"
              "\ntest result: <1>FAILED</>. 1 passed; 3 failed; 2 ignored; 0 measured; 4 filtered out;"
              " finished in 1.23s\n\n");
}

// Output over the spill threshold is held in a file and shown byte for byte,
// also with a character or an ill-formed byte where the file is read in two.
TEST(PrettyWriter, SpilledOutputIsShownByteForByte) {
    const std::size_t mib = CapturedOutput::spill_threshold;
    const std::string euro = "\xE2\x82\xAC";
    // The padding places the critical byte last in the first block of mib bytes. The euro sign
    // begins at offset mib - 1 and has its other two bytes in the next block, so a reader that
    // repaired each block separately would damage it. The final row ends in the middle of a
    // character, which has to become a replacement character only once the data is over.
    const struct Row {
        const char* title;
        std::string text;
    } rows[] = {
        {"plain", std::string(3 * mib + 5, 'a')},
        {"character across a read", std::string(mib - 1, 'a') + euro + std::string(mib, 'b')},
        {"ill-formed byte across a read", std::string(mib - 1, 'a') + "\xFF" + std::string(mib, 'b')},
        {"ill-formed end", std::string(2 * mib, 'a') + "\xE2\x82"},
    };
    const CaseDescriptor big = descriptor("big_case");
    for (const Row& row : rows) {
        CapturedOutput output;
        // The text arrives in two appends, so the test also proves that the parts are joined in
        // order.
        output.append(std::string_view(row.text).substr(0, 1000));
        output.append(std::string_view(row.text).substr(1000));
        // Without a spill the remaining checks would not touch the file at all, so the test stops
        // here.
        ASSERT_TRUE(output.spilled()) << row.title;
        // Compared through EXPECT_TRUE so that a mismatch does not print megabytes of text. The
        // raw bytes are checked before the output is moved into the section below and can no
        // longer be used.
        EXPECT_TRUE(output.read_all() == row.text) << row.title;
        RecordingOutput out;
        write_section(out, "failures", {{&big, std::move(output)}});
        EXPECT_TRUE(out.text == "\nfailures:\n\n---- big_case stdout ----\n" + utf8_lossy(row.text) +
                                    "\n\nfailures:\n    big_case\n")
            << row.title;
    }
}

TEST(PrettyWriter, Listing) {
    const CaseDescriptor a = descriptor("a_case");
    RecordingOutput out;
    auto writer = make_pretty_writer(out, false, false, std::nullopt, false);
    writer->discovery_start();
    // The word given as the last argument is what follows the colon in the listing.
    writer->case_discovered(a, false, "test");
    writer->discovery_finish(1, 0, 0);
    EXPECT_EQ(out.text, "a_case: test\n\n1 test, 0 benchmarks\n");
}

// Terse: 87 marks fill a line; failures stand on lines of their own.
TEST(TerseWriter, LinesOfMarksAndFailures) {
    const CaseDescriptor ok = descriptor("ok_case"), bad = descriptor("bad_case");
    RunSummary summary;
    RecordingOutput out;
    auto writer = make_terse_writer(out, false, false, false);
    // The total in "87/100" comes from this call, so it has to precede the outcomes.
    writer->run_start(100, std::nullopt);
    writer->case_start(ok);
    // 86 dots and one "i" make 87 marks, which closes the line with " 87/100". The next failure
    // begins at the start of a line and needs no break, but it counts as number 88. One more dot
    // makes 89, and the second failure first ends that open line with " 89/100". The summary never
    // changes here, so the writer keeps this count itself.
    for (int i = 0; i < 86; ++i) writer->case_outcome(ok, {OutcomeKind::ok, ""}, std::nullopt, "", summary);
    writer->case_outcome(ok, {OutcomeKind::ignored, ""}, std::nullopt, "", summary);
    writer->case_outcome(bad, {OutcomeKind::failed, ""}, std::nullopt, "", summary);
    writer->case_outcome(ok, {OutcomeKind::ok, ""}, std::nullopt, "", summary);
    // The terse form does not mention the time limit or the time; it prints the same FAILED as for
    // other failures.
    writer->case_outcome(bad, {OutcomeKind::failed_time_limit, ""}, milliseconds(5), "", summary);
    writer->case_timeout(ok);
    writer->case_outcome(ok, {OutcomeKind::ok, ""}, std::nullopt, "", summary);
    EXPECT_EQ(out.text, "\nrunning 100 tests\n" + std::string(86, '.') + "i 87/100\n" +
                            "bad_case --- FAILED\n. 89/100\nbad_case --- FAILED\n"
                            "test ok_case has been running for over 60 seconds\n.");
}

TEST(TerseWriter, ColoursAndFinish) {
    const CaseDescriptor ok = descriptor("ok_case"), bad = descriptor("bad_case"),
                         slow = descriptor("slow_case");
    RunSummary summary;
    RecordingOutput out;
    auto writer = make_terse_writer(out, true, true, false);
    writer->run_start(3, std::nullopt);
    writer->case_outcome(ok, {OutcomeKind::ok, ""}, std::nullopt, "", summary);
    writer->case_outcome(ok, {OutcomeKind::ignored, ""}, std::nullopt, "", summary);
    // Two marks are open at this point, so the line is ended with " 2/3" before the failure gets
    // its own.
    writer->case_outcome(bad, {OutcomeKind::failed_with_message, "m"}, std::nullopt, "", summary);
    summary.passed = 1;
    summary.ignored = 1;
    summary.failed = 2;
    summary.failures = {{&bad, "note: m"}};
    // The expected text names slow_case nowhere: the terse report counts a time failure in its
    // totals but prints no section for it.
    summary.time_failures = {{&slow, "x"}};
    EXPECT_FALSE(writer->run_finish(summary, milliseconds(10)));
    EXPECT_EQ(out.text, "\nrunning 3 tests\n<2>.</><3>i</> 2/3\nbad_case --- <1>FAILED</>\n"
                        "\nfailures:\n\n---- bad_case stdout ----\nnote: m\n\nfailures:\n    bad_case\n"
                        "\ntest result: <1>FAILED</>. 1 passed; 2 failed; 1 ignored; 0 measured;"
                        " 0 filtered out; finished in 0.01s\n\n");
}

TEST(Capture, BothStreamsIntoOneBufferInWriteOrder) {
    // Has to exist before a ThreadCapture is used, because it is what routes the standard streams
    // to the capture.
    CaptureInstall install;
    CapturedOutput buffer;
    {
        // The inner scope ends the capture before the check, so that output from googletest itself
        // cannot land in the buffer. The buffer is declared outside and outlives it.
        ThreadCapture capture(buffer);
        std::cout << "out " << 1;
        std::cerr << " err";
        std::clog << " log";
        std::cout << '\n' << std::flush;
    }
    EXPECT_EQ(buffer.text(), "out 1 err log\n");
}

TEST(Capture, FailureNoticeLandsInTheCapture) {
    CaptureInstall install;
    CapturedOutput buffer;
    std::thread([&] {
        // The notice begins with this name and number, so they must be set before the failure is
        // raised.
        set_thread_identity("notice_case", 7);
        ThreadCapture capture(buffer);
        try {
            raise_failure("it broke");
        } catch (const CaseFailure& failure) {
            EXPECT_EQ(failure.message, "it broke");
        }
    }).join();
#ifdef _WIN32
    const std::string head = "\nthread 'notice_case' (7) failed at selftest\\runner\\console_report_test.cpp:";
#else
    // The head stops at the colon after the path, because the line number behind it changes with
    // each edit to this file. The path uses the separators of the platform.
    const std::string head = "\nthread 'notice_case' (7) failed at selftest/runner/console_report_test.cpp:";
#endif
    EXPECT_EQ(buffer.text().substr(0, head.size()), head);
    EXPECT_NE(buffer.text().find(":\nit broke\n"), std::string::npos) << buffer.text();
}

// A writer that keeps the events as lines.
class RecordingWriter : public ReportWriter {
public:
    // The order of the lines is the order of the calls, which is what the run loop tests compare.
    std::vector<std::string> events;
    void case_discovered(const CaseDescriptor&, bool, std::string_view) override {}
    void discovery_finish(std::size_t, std::size_t, std::size_t) override {}
    void run_start(std::size_t count, std::optional<std::uint64_t>) override {
        events.push_back("start " + std::to_string(count));
    }
    void case_start(const CaseDescriptor& d) override { events.push_back("case " + std::string(d.name)); }
    void case_timeout(const CaseDescriptor& d) override {
        events.push_back("timeout " + std::string(d.name));
    }
    void case_outcome(const CaseDescriptor& d, const CaseOutcome& o, std::optional<Duration>,
                      std::string_view output, const RunSummary&) override {
        // The outcome kind appears as its number, 0 for ok. The brackets make empty output visible
        // as "[]".
        events.push_back("outcome " + std::string(d.name) + " " +
                         std::to_string(static_cast<int>(o.kind)) + " [" + std::string(output) + "]");
    }
    bool run_finish(const RunSummary& s, Duration) override {
        events.push_back("finish " + std::to_string(s.passed) + "/" + std::to_string(s.failed));
        return s.failed == 0;
    }
};

// An adapter is a plain function without arguments, so it leaves what it saw in these globals.
// They are read after run_cases has returned.
std::string seen_name;
unsigned long seen_number = 0;

CaseResult note_thread() {
    seen_name = thread_name();
    seen_number = thread_number();
    // Should come back as "[printed]" in the outcome event, which proves that capture also works
    // on the thread that ran the case.
    std::cout << "printed";
    // A default result means that the case passed.
    return {};
}

CaseResult sleep_a_while() {
    // This is 15 times the 20 ms deadline used below, long enough for a repeated warning to show
    // up.
    std::this_thread::sleep_for(milliseconds(300));
    return {};
}

RunOptions threads(std::size_t n) {
    RunOptions options;
    options.test_threads = n;
    return options;
}

TEST(RunLoop, ThreadLimitRunsTheCaseOnTheMainThread) {
    // Gives the test's own thread a known identity, so that the case's number can show where it
    // ran.
    set_thread_identity("main", 1);
    CaptureInstall install;
    CaseDescriptor d = descriptor("limited_case");
    d.adapter = &note_thread;
    const CaseDescriptor* table[] = {&d};
    RunHooks hooks;
    // The return type is spelled out because a body that only throws would be deduced as void.
    // This error code means that the system has no threads left for now, which the run loop
    // answers by running the case on the calling thread.
    hooks.spawn = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // Tries both a serial and a concurrent run. The fallback must not announce the case a second
    // time, so the events are the same for both.
    for (std::size_t n : {1u, 2u}) {
        RecordingWriter writer;
        EXPECT_TRUE(run_cases(table, threads(n), writer, nullptr, hooks));
        EXPECT_EQ(writer.events, (std::vector<std::string>{"start 1", "case limited_case",
                                                           "outcome limited_case 0 [printed]",
                                                           "finish 1/0"}));
        // During the case the thread carries the case's name but keeps number 1, the number of the
        // calling thread. Afterwards its old name must be back.
        EXPECT_EQ(seen_name, "limited_case");
        EXPECT_EQ(seen_number, 1u);
        EXPECT_EQ(thread_name(), "main");
    }
}

TEST(RunLoopDeathTest, OtherSpawnFailureIsFatal) {
    CaseDescriptor d = descriptor("unspawned_case");
    d.adapter = &note_thread;
    const CaseDescriptor* table[] = {&d};
    RunHooks hooks;
    hooks.spawn = [](std::function<void()>) -> std::thread {
        // An error other than a lack of threads gets no fallback and ends the process.
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    };
    RecordingWriter writer;
#ifdef _WIN32
    const char* report = "failed to spawn thread to run test: "; // the system's own wording follows
#else
    // The text is used as a regular expression, so the parentheses are escaped. EPERM has the
    // number 1 on these systems.
    const char* report = "failed to spawn thread to run test: Operation not permitted \\(os error 1\\)";
#endif
    // The call runs in a child process, whose exit code and standard error are compared, so the
    // run that ends the process does not end the test program.
    EXPECT_EXIT(run_cases(table, threads(1), writer, nullptr, hooks), testing::ExitedWithCode(101),
                report);
}

TEST(RunLoop, OneWarningForACaseRunningPastItsDeadline) {
    CaseDescriptor d = descriptor("sleepy_case");
    d.adapter = &sleep_a_while;
    const CaseDescriptor* table[] = {&d};
    RunHooks hooks;
    // Shortens the wait before the warning so that the test takes a fraction of a second. The
    // spawn hook keeps its default, so the case runs on a real thread.
    hooks.warn_after = milliseconds(20);
    RecordingWriter writer;
    EXPECT_TRUE(run_cases(table, threads(2), writer, nullptr, hooks));
    // Exactly one timeout line is allowed, between the start and the outcome, and the late case
    // still counts as passed.
    EXPECT_EQ(writer.events,
              (std::vector<std::string>{"start 1", "case sleepy_case", "timeout sleepy_case",
                                        "outcome sleepy_case 0 []", "finish 1/0"}));
}

} // namespace
} // namespace runner
