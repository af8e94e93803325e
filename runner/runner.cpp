// The runner's entry: arguments, then help, a listing or a run.
#include "runner/runner.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "runner/capture.h"
#include "runner/console_output.h"
#include "runner/early_end.h"
#include "runner/fail.h"
#include "runner/junit_file.h"
#include "runner/listing.h"
#include "runner/notice.h"
#include "runner/options.h"
#include "runner/refusal_document.h"
#include "runner/report_formats.h"
#include "runner/run_loop.h"
#include "runner/selection.h"
#include "runner/variables.h"

namespace runner {

namespace {

// Ends the process with status 101, so the catch block that calls it never returns to the caller.
// A failed write to standard error is ignored, so the document below is still attempted.
[[noreturn]] void io_failure(const IoError& error) {
    // Cases may still be running: nothing they started may outlive us.
    end_running_cases();
    (void)platform::write_all(platform::Stream::err,
                              std::string("error: io error when listing tests: ") + error.what() + "\n");
    write_refusal_document(std::string("io error when listing tests: ") + error.what());
    platform::exit_now(101);
}

// Element 0 is kept, since the help text takes its first word from it. Indexes in the message
// count from that element: a bad raw[2] is reported as "argument 2".
std::vector<std::string> arguments() {
    std::vector<std::optional<std::string>> raw = platform::process_args();
    std::vector<std::string> args;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!raw[i]) fatal_exit("argument " + std::to_string(i) + " is not valid Unicode");
        args.push_back(std::move(*raw[i]));
    }
    return args;
}

// Opening creates or truncates the file, so call this only once the checks that may refuse the run
// are done. The result is empty when no log file was asked for.
std::optional<LogFile> open_log(const RunOptions& options) {
    std::optional<LogFile> log;
    if (options.logfile) log.emplace(*options.logfile);
    return log;
}

// Colour and parallel marks stay off here whatever the options say, and no case is started.
void list(CaseTable table, const RunOptions& options) {
    ConsoleOutput out;
    // The JUnit format has no listing of its own: it lists like pretty.
    std::unique_ptr<ReportWriter> writer;
    switch (options.format) {
    case OutputFormat::json: writer = make_json_writer(out, options.show_output); break;
    case OutputFormat::terse: writer = make_terse_writer(out, false, false, options.show_output); break;
    case OutputFormat::pretty:
    case OutputFormat::junit:
        writer = make_pretty_writer(out, false, false, std::nullopt, options.show_output);
        break;
    }
    std::optional<LogFile> log = open_log(options);
    const Selection selection = select_cases(table, options);
    // Stays an empty function without a log. It refers to `log` by reference, so it must not be
    // kept beyond this call.
    std::function<void(std::string_view)> log_line;
    if (log) log_line = [&](std::string_view text) { log->write(text); };
    list_cases(selection, *writer, log_line);
    // finish() has already given its warning when it returns false, so only the status is left to
    // set.
    if (log && !log->finish()) platform::exit_now(101);
}

// Returns whether no case failed.
bool run(CaseTable table, const RunOptions& options, SettingsCheck check_settings) {
    // Before any case thread exists, so that every thread inherits it.
    watch_interrupts();
    // The JUnit file first: any refusal after this replaces an older one.
    if (std::optional<Fatal> fatal = check_unicode("GOLDEN_JUNIT_PATH")) fatal_exit(fatal->message);
    const std::optional<std::filesystem::path> junit_path = junit_path_from_env();
    if (junit_path) arm_refusal_document(*junit_path);
    // Holds either the count or a Fatal with the message. The checks run one after another, so the
    // first bad setting is the one reported.
    auto workers = worker_count(options);
    if (const Fatal* fatal = std::get_if<Fatal>(&workers)) fatal_exit(fatal->message);
    if (std::optional<Fatal> fatal = check_unicode("GOLDEN_BACKTRACE")) fatal_exit(fatal->message);
    if (std::optional<Fatal> fatal = check_unicode(run_timeout_var)) fatal_exit(fatal->message);
    const std::optional<RunTimeLimit> time_limit = run_time_limit_from_env();
    // The program's own check is optional and comes after the runner's variables, but before any
    // report or log is opened.
    if (check_settings != nullptr) {
        if (std::optional<std::string> bad = check_settings()) fatal_exit(*bad);
    }
    // The Fatal alternative has ended the process above, so this get finds a count. One worker
    // gives false, two or more give true.
    const bool parallel = std::get<std::size_t>(workers) > 1;
    // Must come before open_log(), which would truncate a file that both reports were meant to
    // use.
    if (junit_path && options.logfile) refuse_shared_report_file(*junit_path, *options.logfile);

    const bool colour = use_color(options);
    // The terminal is opened only for colour; otherwise the output gets a null pointer.
    ConsoleOutput out(colour ? platform::open_stdout_terminal() : nullptr);
    std::unique_ptr<ReportWriter> writer;
    switch (options.format) {
    case OutputFormat::pretty:
        writer = make_pretty_writer(out, colour, parallel, options.time_options, options.show_output);
        break;
    case OutputFormat::terse:
        writer = make_terse_writer(out, colour, parallel, options.show_output);
        break;
    case OutputFormat::json: writer = make_json_writer(out, options.show_output); break;
    case OutputFormat::junit: writer = make_junit_writer(out, options.show_output); break;
    }
    // run_cases() takes a single writer, so the console writer is moved into a pair with the JUnit
    // file's writer.
    if (junit_path)
        writer = make_pair_writer(std::move(writer),
                                  make_junit_file_writer(*junit_path, options.show_output));
    std::optional<LogFile> log = open_log(options);
    // Started last, just before the cases, so that checking settings and opening reports come
    // before the limit.
    if (time_limit) start_run_time_limit(*time_limit);
    const bool passed = run_cases(table, options, *writer, log ? &*log : nullptr);
    // A reader of a FIFO that takes its time gets a few seconds more; one
    // that does not read at all costs the run its success, never a hang.
    const bool logged = !log || log->finish();
    // finish() has been called even when a case failed, because `logged` is computed before this
    // short-circuiting test.
    return passed && logged;
}

} // namespace

void test_main_static(CaseTable table, SettingsCheck check_settings,
                      std::span<const std::string_view> program_variables) {
    platform::init_process();
    set_thread_identity("main", 1);
    // A local of this function, so it stays in place through parsing, listing and the whole run.
    CaptureInstall capture;

    const std::vector<std::string> args = arguments();
    ParseOutcome parsed = parse_options(args);
    if (const Rejected* rejected = std::get_if<Rejected>(&parsed)) {
        (void)platform::write_all(platform::Stream::err, "error: " + rejected->message + "\n");
        // run() arms the document itself, but a rejected command line never gets that far, so it
        // is armed here before being written.
        arm_refusal_document_from_env();
        write_refusal_document(rejected->message);
        platform::exit_now(101);
    }
    if (const Fatal* fatal = std::get_if<Fatal>(&parsed)) {
        arm_refusal_document_from_env();
        fatal_exit(fatal->message);
    }
    // Output errors from help, a listing or a run surface as IoError and end in io_failure().
    // Parsing is outside this block.
    try {
        if (std::holds_alternative<ShowHelp>(parsed)) {
            ConsoleOutput out;
            // The argument list can be empty, so "..." stands in for the program's name.
            out.write(help_text(args.empty() ? "..." : args.front()));
            return;
        }
        const RunOptions& options = std::get<RunOptions>(parsed);
        warn_unknown_variables(program_variables);
        if (options.list) {
            list(table, options);
            return;
        }
        // False means a failed case or a log whose reader did not take it all; both give status
        // 101.
        if (!run(table, options, check_settings)) platform::exit_now(101);
    } catch (const IoError& error) {
        io_failure(error);
    }
}

} // namespace runner
