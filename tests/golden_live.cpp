// The suite's cases and the static table the runner receives. Each case builds a throw-away
// home, runs `quorl live <subcommand>` once in it and checks what the tool did; the first
// failing check ends it. A case is reported at its name: `TC(name) {` declares it, its
// descriptor (from __LINE__) and its body on that one line, so no case head may move; new
// cases go after the last one. The table at the end is checked when this file compiles.
#include <optional>
#include <string>

#include "platform/fs.h"
#include "runner/case.h"
#include "suite/cases.h"
#include "suite/checks.h" // the failure forms, diagnostics, text helpers, JSON
#include "suite/fixtures/fixtures.h"
#include "suite/fixtures/registry.h"

#ifdef _WIN32
#define GOLDEN_CASE_FILE "tests\\golden_live.cpp"
#else
#define GOLDEN_CASE_FILE "tests/golden_live.cpp"
#endif

// The case function, its descriptor (an integration case that runs, expects no failure, is not
// ignored; its span is the name on the TC line), numbered for the table's checks, and the body.
#define TC(fn)                                                                                 \
    void fn();                                                                                 \
    constexpr runner::CaseDescriptor fn##_case{                                                \
        .name = #fn, .ignored = false, .has_ignore_reason = false, .ignore_reason = {},        \
        .source_file = GOLDEN_CASE_FILE, .start_line = __LINE__, .start_col = 4,               \
        .end_line = __LINE__, .end_col = 4 + sizeof(#fn) - 1,                                  \
        .expected_failure = runner::ExpectedFailure::none, .expected_message = {},             \
        .compile_fail = false, .no_run = false, .kind = runner::CaseKind::integration,         \
        .adapter = &runner::adapt<fn>};                                                        \
    template <> constexpr const runner::CaseDescriptor* numbered_case<__COUNTER__> = &fn##_case; \
    void fn()

namespace suite {
namespace {

// Descriptors by the number each TC takes from __COUNTER__; other numbers hold none.
template <int N> constexpr const runner::CaseDescriptor* numbered_case = nullptr;

// The tool's command for the home, run in its repo directory (the child's only).
platform::Command repo_command(const SandboxHome& home) {
    auto command = live_command(home.path());
    command.working_dir = platform::path_to_utf8(home.path() / "repo");
    return command;
}

// Decoded standard output, trimmed at both ends, as exactly one JSON value;
// else the unexpected-error report with the case's message.
JsonValue selection_document(const std::string& out, std::string_view parse_failure_message,
                             Where where = Where::current()) {
    try {
        return JsonValue::parse(trim_unicode_whitespace(out));
    } catch (const JsonError& e) {
        fail_unexpected_error(e.what(), parse_failure_message, where);
    }
}

// The document's `options`: an array (else the missing-value report) of
// exactly three elements (else the equality report, with `count_message`).
JsonValue three_options(const JsonValue& doc, std::optional<std::string_view> count_message,
                        Where where = Where::current()) {
    const JsonValue options = doc.member("options");
    const auto count = options.array_size();
    if (!count) fail_missing_value("options array", where);
    if (*count != 3) fail_equality(debug_int(*count), debug_int(3), count_message, where);
    return options;
}

// ---- Golden listing and argument cases ----------------------------------

// Listing live agents in an empty home: the golden exit code, the golden
// standard output byte for byte, then the phrase on standard error.
TC(golden_list_empty) {
    const SandboxHome home = sandbox_home();
    auto command = live_command(home.path());
    command.args.push_back("list");
    auto output = run_tool(std::move(command), "failed to run live.sh list");
    const std::int32_t code = exit_code(output.status);

    // Golden files are read only now, after the tool has run.
    expect_exit(code, golden_exit_code("list_empty"), "exit code mismatch for list_empty");

    // Byte for byte: a final newline or CR LF is part of the expectation. The
    // golden output is read only once the exit code has matched.
    const std::string golden = golden_stdout("list_empty");
    if (output.out != golden) fail_equality(debug_bytes(output.out), debug_bytes(golden));

    const std::string err = stream_text(std::move(output.err));
    expect_contains(err, "No live agents.",
                    "list_empty stderr should contain 'No live agents.', got: {}");
}

// Listing psyche agents in an empty home: the golden exit code, then the
// phrase on standard error. Standard output is not compared here.
TC(golden_list_psyches_empty) {
    const SandboxHome home = sandbox_home();
    auto command = live_command(home.path());
    command.args.push_back("list-psyches");
    auto output = run_tool(std::move(command), "failed to run live.sh list-psyches");
    const std::int32_t code = exit_code(output.status);

    expect_exit(code, golden_exit_code("list_psyches_empty"),
                "exit code mismatch for list_psyches_empty");

    // Decoded once with U+FFFD for ill-formed bytes and not trimmed: the
    // phrase may stand anywhere in it, and a failure shows it whole.
    const std::string err = stream_text(std::move(output.err));
    expect_contains(err, "No psyche agents.",
                    "list_psyches_empty stderr should contain 'No psyche agents.', got: {}");
}

// A subcommand the tool does not know. Reads no golden file: the exit code
// is fixed, and standard error must name the word and show usage, in the
// wording of the argument parser ("unrecognized subcommand") or its usage
// text ("Usage").
TC(golden_unknown_cmd) {
    const SandboxHome home = sandbox_home();
    auto command = live_command(home.path());
    command.args.push_back("foobar");
    auto output = run_tool(std::move(command), "failed to run quorl live foobar");
    const std::int32_t code = exit_code(output.status);

    // No golden file: 2 is the status the argument parser gives a command line
    // it rejects, so the expectation is fixed here.
    expect_exit(code, 2,
                "unknown subcommand should exit 2 (the argument parser's status for a "
                "usage error)");

    // Both checks search the same decoded text.
    const std::string err = stream_text(std::move(output.err));
    expect_contains(err, "foobar", "unknown_cmd stderr should mention 'foobar', got: {}");

    // Either wording of the parser's complaint will do; "Usage" is looked
    // for only when "unrecognized subcommand" is absent.
    const std::string_view usage_words[] = {"unrecognized subcommand", "Usage"};
    if (!contains_any(err, usage_words))
        fail("unknown_cmd stderr should contain usage info, got: " + err);
}

// A pulse period of 10 seconds is below the tool's minimum of 60: the golden
// exit code, then the minimum named on standard error. The tool must refuse
// before it waits at all: the suite sets no time limit on a run, so a tool
// that waited anyway would hold the case up rather than fail it.
TC(golden_pulse_wait_too_short) {
    const SandboxHome home = sandbox_home();
    auto command = live_command(home.path());
    // The period is a word of its own, as a user would type it.
    command.args.push_back("pulse-wait");
    command.args.push_back("10");
    auto output = run_tool(std::move(command), "failed to run live.sh pulse-wait 10");
    const std::int32_t code = exit_code(output.status);

    // The recorded code, whatever it is: the suite does not decide whether a
    // rejected period is an error status.
    expect_exit(code, golden_exit_code("pulse_wait_too_short"),
                "exit code mismatch for pulse_wait_too_short");

    const std::string err = stream_text(std::move(output.err));
    expect_contains(err, "Minimum pulse period is 60 seconds",
                    "pulse_wait_too_short stderr should contain minimum period message, got: {}");
}

// Downloading the context of a psyche that has none stored: the golden exit
// code, then the NO-CONTEXT marker (with a hyphen) on standard error. The
// home holds only the settings file; .vesk does not exist.
TC(golden_psyche_download_none) {
    const SandboxHome home = sandbox_home();
    auto command = live_command(home.path());
    command.args.push_back("psyche-download");
    command.args.push_back("testid");
    auto output =
        run_tool(std::move(command), "failed to run live.sh psyche-download testid");
    const std::int32_t code = exit_code(output.status);

    expect_exit(code, golden_exit_code("psyche_download_none"),
                "exit code mismatch for psyche_download_none");

    // The hyphen tells this marker from the fork cases' NO_CONTEXT; the
    // search is exact, so the two never stand in for each other. Nothing is
    // said about standard output.
    const std::string err = stream_text(std::move(output.err));
    expect_contains(err, "NO-CONTEXT:testid",
                    "psyche_download_none stderr should contain 'NO-CONTEXT:testid', got: {}");
}

// Clearing a psyche that has nothing stored: the exit code alone, compared
// with the recorded one.
TC(golden_clear_psyche_none) {
    const SandboxHome home = sandbox_home();
    auto command = live_command(home.path());
    command.args.push_back("clear-psyche");
    command.args.push_back("testid");
    const auto output =
        run_tool(std::move(command), "failed to run live.sh clear-psyche testid");
    const std::int32_t code = exit_code(output.status);

    // Whatever it prints, the exit code is the whole expectation: clearing
    // nothing may be reported as success or as a refusal, and the recorded
    // code says which. The home's files are not looked at after the run.
    expect_exit(code, golden_exit_code("clear_psyche_none"),
                "exit code mismatch for clear_psyche_none");
}

// ---- Context file cases ---------------------------------------------------

// Saving a context for `testid` must land it in the store under VESK_HOME
// (.vesk/psyches/tracked/testid.md), holding the summary given to the tool.
TC(golden_context_save) {
    const SandboxHome home = sandbox_home();
    auto command = live_command(home.path());
    command.args.push_back("context-save");
    command.args.push_back("testid");
    command.args.push_back("inline-summary");
    const auto output = run_tool(std::move(command), "context-save failed");
    const std::int32_t code = exit_code(output.status);

    expect_exit(code, golden_exit_code("context_save"), "exit code mismatch for context_save");

    // The tool has ended: only now is its store looked at. A context written
    // anywhere else (under HOME without .vesk, another name or extension)
    // fails here.
    const auto context = home.path() / ".vesk" / "psyches" / "tracked" / "testid.md";
    if (!platform::exists(context))
        fail("context-save should create vesk/psyches/tracked/testid.md");

    // Links are followed and anything that exists passes the test above; only
    // a regular file is read, up to a bound: a directory, FIFO or device, a
    // file too large, or bytes that are not UTF-8 fail this read instead.
    const std::string text = read_text(context);

    // The summary may stand inside other text, a heading for instance.
    expect_contains(text, "inline-summary",
                    "context file should contain 'inline-summary', got: {}");
}

// A context stored for `testid` ("test context", no line end) must come
// back on standard output when it is downloaded, alone or among other text,
// with or without a line end after it.
TC(golden_psyche_download_exists) {
    const SandboxHome home = sandbox_home();
    // Seeded before the command is prepared, so the tool finds the file when
    // it starts. Missing parents (.vesk, .vesk/psyches) are created too.
    const auto tracked = home.path() / ".vesk" / "psyches" / "tracked";
    make_directories(tracked);
    write_bytes(tracked / "testid.md", "test context");

    auto command = live_command(home.path());
    command.args.push_back("psyche-download");
    command.args.push_back("testid");
    auto output = run_tool(std::move(command), "psyche-download failed");
    const std::int32_t code = exit_code(output.status);

    expect_exit(code, golden_exit_code("psyche_download_exists"),
                "exit code mismatch for psyche_download_exists");

    // On standard output, unlike the phrases of the other golden cases: the
    // same text on standard error alone does not count. Ill-formed bytes
    // elsewhere in the output do not hide it.
    const std::string out = stream_text(std::move(output.out));
    expect_contains(out, "test context",
                    "psyche_download_exists stdout should contain 'test context', got: {}");
}

// ---- Fork cases -------------------------------------------------------------

// Forking from a well-formed source that has no saved context is refused:
// exit code 1 and the NO_CONTEXT marker (with an underscore) on standard
// error. Standard output is never examined. The repo directory, the tool's
// working directory, holds nothing: there is no registry and no context
// store, so no agent has saved context.
TC(fork_no_context_exits_1) {
    const SandboxHome home = sandbox_home();
    make_directories(home.path() / "repo");
    auto command = repo_command(home);
    command.args.push_back("fork");
    command.args.push_back("ghost-src");
    command.args.push_back("ghost-new");
    auto output = run_tool(std::move(command), "fork");

    // Tested before standard error: the marker with another status fails here.
    expect_exit(exit_code(output.status), 1);

    // Untrimmed: a failure shows standard error whole, final newline included.
    const std::string err = stream_text(std::move(output.err));
    expect_contains(err, "NO_CONTEXT:ghost-src",
                    "fork_no_context stderr should contain 'NO_CONTEXT:ghost-src', got: {}");
}

// Forking from a source that is not a valid agent id is refused: exit code 1
// and the INVALID_SRC marker on standard error, whatever reason follows it.
// Nothing is seeded in the repo directory.
TC(fork_invalid_src_id_rejected) {
    const SandboxHome home = sandbox_home();
    make_directories(home.path() / "repo");
    // A path-traversal source with a well-formed new id: the source is refused.
    auto command = repo_command(home);
    command.args.push_back("fork");
    command.args.push_back("../etc/passwd");
    command.args.push_back("safe-new");
    auto output = run_tool(std::move(command), "fork");

    // Exit 0 or 2 with the marker fails here; standard error is then not read.
    expect_exit(exit_code(output.status), 1);

    const std::string err = stream_text(std::move(output.err));
    expect_contains(err, "INVALID_SRC:",
                    "fork_invalid_src stderr should contain 'INVALID_SRC:', got: {}");
}

// ---- Selection cases --------------------------------------------------------
// The selection document is standard output, decoded and trimmed of white
// space at both ends, parsed as exactly one JSON value.

// No known agent: the tool proposes starters for a new one. The repo holds
// nothing and the home's .claude only the settings file, so the tool knows
// no agent.
TC(pick_spec_zero_agents_emits_prompt_new) {
    const SandboxHome home = sandbox_home();
    make_directories(home.path() / "repo");
    auto command = repo_command(home);
    command.args.push_back("pick-spec");
    auto output = run_tool(std::move(command), "pick-spec failed");

    expect_exit(exit_code(output.status), 0,
                fill_in("pick-spec should exit 0; stderr={}", stream_text(std::move(output.err))));

    const std::string out = stream_text(std::move(output.out));
    const JsonValue doc = [&] {
        try {
            return JsonValue::parse(trim_unicode_whitespace(out));
        } catch (const JsonError& e) {
            fail(fill_in("invalid JSON: {} — stdout: {}", e.what(), out));
        }
    }();
    expect_text(doc.member("kind"), "prompt-new");
    const JsonValue options = three_options(doc, "prompt-new surfaces top-3 starters");
    // Only the first starter is pinned down; the other two are the tool's.
    expect_text(options.at(0).member("label"), "repo-bug-handler");
}

// Exactly one known agent: it is selected without asking. The registry
// names doyle alone, last active at a fixed date.
TC(pick_spec_one_offline_agent_emits_auto) {
    const SandboxHome home = sandbox_home();
    seed_one_agent_registry(home.path() / "repo");
    // Offline: the agent has no context, and nothing marks it as running.
    auto command = repo_command(home);
    command.args.push_back("pick-spec");
    auto output = run_tool(std::move(command), "pick-spec failed");

    // Status 0 whatever the document says; a failure shows only the codes.
    expect_exit(exit_code(output.status), 0);

    // A log line before or after the document makes it fail to parse.
    const std::string out = stream_text(std::move(output.out));
    const JsonValue doc = selection_document(out, "valid JSON on auto");
    expect_text(doc.member("kind"), "auto");
    // `id` names the agent chosen; nothing else of the document is read.
    expect_text(doc.member("id"), "doyle");
}

// Three known agents: offered for picking, most recently active first. The
// registry is built from the clock (3 hours, 1 day and 5 days ago) and lists
// them alphabetically, so a tool that keeps the file's order fails on the
// first label.
TC(pick_spec_three_offline_agents_emits_pick_sorted_by_recency) {
    const SandboxHome home = sandbox_home();
    // Written in alphabetical order; by recency it is doyle, todlando, deployah.
    // Seeding creates repo/.claude, reads the clock once, then writes the
    // file, all before the command is prepared.
    seed_three_agent_registry(home.path() / "repo");
    auto command = repo_command(home);
    command.args.push_back("pick-spec");
    auto output = run_tool(std::move(command), "pick-spec failed");

    // A failure shows only the two codes, not standard error.
    expect_exit(exit_code(output.status), 0);

    // Decoded with U+FFFD, then trimmed: blank lines around the document are
    // fine, any other text is not.
    const std::string out = stream_text(std::move(output.out));
    const JsonValue doc = selection_document(out, "valid JSON on pick");
    expect_text(doc.member("kind"), "pick");
    const JsonValue options = three_options(doc, std::nullopt);
    // Tested one by one, first to last.
    expect_text(options.at(0).member("label"), "doyle");
    expect_text(options.at(1).member("label"), "todlando");
    expect_text(options.at(2).member("label"), "deployah");

    // Only the first option's description is read: how long ago doyle was
    // last active, with a blank and "ago" at the very end (no full stop, no
    // line end after it).
    const auto description = options.at(0).member("description").as_string();
    if (!description) fail_missing_value();
    if (!description->ends_with(" ago"))
        fail(fill_in("description should end with ' ago': {}", *description));
}

// Resolving an id that is not valid reports the error inside the document:
// kind "resolve" and an `error` string, any text (the empty one too). The id
// is a path-traversal string, which no valid agent id ever is, and is given
// as a word of its own after --resolve.
TC(pick_spec_resolve_invalid_id_returns_error) {
    const SandboxHome home = sandbox_home();
    make_directories(home.path() / "repo");
    auto command = repo_command(home);
    command.args.push_back("pick-spec");
    command.args.push_back("--resolve");
    command.args.push_back("../etc/passwd");
    auto output = run_tool(std::move(command), "pick-spec --resolve failed");

    // Problems belong in the document, not in the exit status.
    expect_exit(exit_code(output.status), 0);

    const std::string out = stream_text(std::move(output.out));
    const JsonValue doc = selection_document(out, "valid JSON on resolve");
    expect_text(doc.member("kind"), "resolve");
    if (!doc.member("error").is_string())
        fail(fill_in("invalid id should set error field; got {}", doc.diagnostic()));
}

// Every case above, once, in ascending byte order of the names; the runner keeps this
// order. Checked below: a case left out, listed twice or out of order stops the build.
constexpr const runner::CaseDescriptor* const table[] = {
    &fork_invalid_src_id_rejected_case,
    &fork_no_context_exits_1_case,
    &golden_clear_psyche_none_case,
    &golden_context_save_case,
    &golden_list_empty_case,
    &golden_list_psyches_empty_case,
    &golden_psyche_download_exists_case,
    &golden_psyche_download_none_case,
    &golden_pulse_wait_too_short_case,
    &golden_unknown_cmd_case,
    &pick_spec_one_offline_agent_emits_auto_case,
    &pick_spec_resolve_invalid_id_returns_error_case,
    &pick_spec_three_offline_agents_emits_pick_sorted_by_recency_case,
    &pick_spec_zero_agents_emits_prompt_new_case,
};

// The descriptor of every TC above, by number (nulls for numbers no TC took).
template <int... N>
constexpr auto numbered_cases(std::integer_sequence<int, N...>) {
    return std::array<const runner::CaseDescriptor*, sizeof...(N)>{numbered_case<N>...};
}
constexpr auto declared_cases = numbered_cases(std::make_integer_sequence<int, __COUNTER__>{});

static_assert(no_case_listed_twice<first_listed_twice(table)>());
static_assert(cases_in_byte_order<first_out_of_order(table)>());
static_assert(every_case_listed<first_unlisted(declared_cases, table)>());

// A case below this point would escape the checks above and the table.
#undef TC
#define TC(fn)                                                                                   \
    static_assert(false, "TC after the case table: move the case above the table, after the "   \
                         "last case, and add its entry to the table");                           \
    void fn()

} // namespace

runner::CaseTable case_table() { return table; }

} // namespace suite
