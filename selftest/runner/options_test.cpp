// The command-line parser, its number reader, the help layout and the
// worker-count and colour decisions, with the environment passed in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runner/options.h"
#include "runner/options_detail.h"

namespace {

using runner::RunOptions;
using Env = std::map<std::string, std::string, std::less<>>;

// A fake environment that remembers which variables were asked for.
struct FakeEnv {
    // The map's std::less<> comparator lets find take a std::string_view directly, so a lookup
    // needs no temporary std::string.
    Env vars;
    // Names are kept in the order they were asked for, repeats included, so a test can check both
    // the order of the lookups and that none happens twice.
    std::vector<std::string> asked;
    // The returned function holds a pointer to this object, not a copy. The FakeEnv must therefore
    // stay alive and in place while the lookup is in use, and the names it records appear in this
    // object's asked list. The tests keep it as a local next to the call.
    runner::detail::EnvLookup lookup() {
        return [this](std::string_view name) -> std::optional<std::string> {
            // The name is recorded before the search, so asking for an unset variable counts as
            // well. Rows with an empty environment that still expect GOLDEN_NOCAPTURE in asked
            // depend on this.
            asked.emplace_back(name);
            auto it = vars.find(name);
            // An unset variable gives nullopt, while a variable set to nothing gives an empty
            // string. The tables need the difference: an empty GOLDEN_NOCAPTURE turns capture off,
            // an unset one leaves the defaults.
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Puts a comma before an item once something has been written. Empty items at the front therefore
// leave no trace: a list holding one empty string gives "", and {"", "a"} gives "a". An item
// containing a comma looks the same as two items.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// Gives the bare count without a unit, so a 50 ms limit reads "50".
std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// Only the fields that differ from the defaults, so each row names what it changes.
std::string describe(const RunOptions& o) {
    // Parts appear in the order of the checks below, not in command-line order, and expected
    // strings must follow it. The arguments --force-run-in-process --exclude-xfail --fail-fast,
    // for example, read "exclude-xfail,in-process,fail-fast".
    std::vector<std::string> parts;
    if (o.list) parts.push_back("list");
    // The guard on the list itself, not on the joined text, keeps a list with one empty entry
    // visible. That is how --skip= can be told from no --skip at all in the line for skip below.
    if (!o.filters.empty()) parts.push_back("filters=[" + join(o.filters) + "]");
    if (o.exact) parts.push_back("exact");
    if (!o.skip.empty()) parts.push_back("skip=[" + join(o.skip) + "]");
    // Two separate checks serve one field; with any value other than yes or only, nothing is
    // printed and the row reads as unchanged.
    if (o.run_ignored == runner::RunIgnored::yes) parts.push_back("ignored=yes");
    if (o.run_ignored == runner::RunIgnored::only) parts.push_back("ignored=only");
    // This one is reported when the field is false, because running tests is the default. So
    // --bench alone reads "no-tests,bench", while --bench with --test reads "bench".
    if (!o.run_tests) parts.push_back("no-tests");
    if (o.bench_benchmarks) parts.push_back("bench");
    if (o.exclude_should_panic) parts.push_back("exclude-xfail");
    if (o.force_run_in_process) parts.push_back("in-process");
    if (o.fail_fast) parts.push_back("fail-fast");
    // The path is shown as stored, so the row for --logfile - checks that a single dash is kept as
    // plain text.
    if (o.logfile) parts.push_back("logfile=" + *o.logfile);
    if (o.nocapture) parts.push_back("nocapture");
    // The automatic choice prints nothing, which is why --color=auto is expected to read
    // "defaults".
    if (o.color == runner::ColorChoice::always) parts.push_back("color=always");
    if (o.color == runner::ColorChoice::never) parts.push_back("color=never");
    // The pretty format prints nothing, so -q --format=pretty reads "defaults". That row shows an
    // explicit --format winning over the terse format that -q alone would give.
    if (o.format == runner::OutputFormat::terse) parts.push_back("terse");
    if (o.format == runner::OutputFormat::json) parts.push_back("json");
    if (o.format == runner::OutputFormat::junit) parts.push_back("junit");
    if (o.shuffle) parts.push_back("shuffle");
    // The seed is shown apart from the shuffle flag, since either can be set without the other.
    // --shuffle-seed 5 on its own is expected to read "seed=5", with no "shuffle" before it.
    if (o.shuffle_seed) parts.push_back("seed=" + std::to_string(*o.shuffle_seed));
    if (o.test_threads) parts.push_back("threads=" + std::to_string(*o.test_threads));
    // Time options are present when --report-time or --ensure-time was accepted. With neither,
    // even a malformed GOLDEN_TIME_UNIT leaves the row at "defaults".
    if (o.time_options) {
        const auto& t = *o.time_options;
        // The label comes from error_on_excess, so giving both time flags reads "ensure-time". The
        // pairs are warn/critical for unit, integration and doc example, in that order. Limits of
        // "10,20", "+7,7" and "0,18446744073709551615" read "10/20 7/7 0/9223372036854": the huge
        // last value is expected to be lowered, not refused.
        parts.push_back(std::string(t.error_on_excess ? "ensure-time" : "report-time") + "(" +
                        ms(t.unit.warn) + "/" + ms(t.unit.critical) + " " +
                        ms(t.integration.warn) + "/" + ms(t.integration.critical) + " " +
                        ms(t.doc_example.warn) + "/" + ms(t.doc_example.critical) + ")");
    }
    if (o.show_output) parts.push_back("show-output");
    // A field with no check above cannot show up in any row: a parse that changed just that field
    // would still read "defaults". A new field in RunOptions therefore needs its own line here
    // before a row can test it.
    return parts.empty() ? "defaults" : join(parts);
}

// Turns any outcome into one string, so the tables can mix accepted lines, help and failures. The
// "error: " and "fatal: " prefixes keep Rejected and Fatal apart even if their messages were
// equal. The last std::get throws std::bad_variant_access for any alternative not handled above,
// so a new one has to be added here.
std::string describe(const runner::ParseOutcome& outcome) {
    if (const auto* o = std::get_if<RunOptions>(&outcome)) return describe(*o);
    if (std::holds_alternative<runner::ShowHelp>(outcome)) return "help";
    if (const auto* r = std::get_if<runner::Rejected>(&outcome)) return "error: " + r->message;
    return "fatal: " + std::get<runner::Fatal>(outcome).message;
}

// The value is empty on purpose: the variable counts by being set, whatever it holds, and another
// row gets the same result with "yes". It must stay above parse_rows, because globals in one
// source file are initialised from top to bottom and the table copies this map.
const Env allow{{"GOLDEN_ALLOW_UNSTABLE", ""}};
// Adds the permission to a row's own variables. Map insert does not overwrite, so a row that sets
// GOLDEN_ALLOW_UNSTABLE itself keeps its own value.
Env allow_with(Env more) {
    more.insert(allow.begin(), allow.end());
    return more;
}

// Builds the refusal for a feature used without -Z unstable-options. The caller passes the quoted
// name together with its kind, such as "shuffle-seed" followed by option or "json" followed by
// format, because the wording differs between them.
std::string experimental(const std::string& what) {
    return "error: the " + what +
           " is only accepted together with -Z unstable-options on a build that permits "
           "experimental options";
}
// Expected for -Z with either a known or an unknown value while the variable is unset, so
// permission is checked before the value. With the variable set, -Z foo gets the "Unrecognized
// option to `Z`" message instead.
const std::string z_refused = "error: the option `Z` is only accepted on a build that permits "
                              "experimental options (set GOLDEN_ALLOW_UNSTABLE)";

// One command line with its environment and the text that describe must give for the outcome.
struct ParseRow {
    std::vector<std::string> args; // after the program path
    // The complete environment the parser sees; nothing is taken from the real process, so results
    // don't depend on the machine running the tests.
    Env env;
    std::string expected;
};

// The numbered groups follow the order in which the parser decides. Rows with two faults fix which
// one is reported: --test-threads=0 with --color=blue reports the threads, and --color=blue with
// --format=xml reports the colour. Moving a check in the parser changes these results even when
// each check still works alone. Help comes right after the syntax, so --help hides a bad
// --test-threads=0 but not an unknown option.
const std::vector<ParseRow> parse_rows = {
    // Defaults and free arguments.
    {{}, {}, "defaults"},
    {{"a", "--exact", "b"}, {}, "filters=[a,b],exact"},
    {{"-"}, {}, "filters=[-]"},
    {{"--", "--list", "-h", "--"}, {}, "filters=[--list,-h,--]"},
    {{"x", "x"}, {}, "filters=[x,x]"},
    // 1. Syntax.
    {{"--frobnicate"}, {}, "error: Unrecognized option: 'frobnicate'"},
    {{"--frobnicate=3"}, {}, "error: Unrecognized option: 'frobnicate'"},
    {{"--=x"}, {}, "error: Unrecognized option: ''"},
    {{"-x"}, {}, "error: Unrecognized option: 'x'"},
    {{"-qx"}, {}, "error: Unrecognized option: 'x'"},
    {{"-\xC3\xA9"}, {}, "error: Unrecognized option: '\xC3\xA9'"},
    {{"--Z"}, {}, "error: Unrecognized option: 'Z'"},
    {{"--h"}, {}, "error: Unrecognized option: 'h'"},
    {{"--list=1"}, {}, "error: Option 'list' does not take an argument"},
    {{"--list="}, {}, "error: Option 'list' does not take an argument"},
    {{"--nocapture=0"}, {}, "error: Option 'nocapture' does not take an argument"},
    {{"--skip"}, {}, "error: Argument to option 'skip' missing"},
    {{"--list", "--logfile"}, {}, "error: Argument to option 'logfile' missing"},
    {{"-Z"}, {}, "error: Argument to option 'Z' missing"},
    {{"-qZ"}, {}, "error: Argument to option 'Z' missing"},
    {{"--list", "--list"}, {}, "error: Option 'list' given more than once"},
    {{"-h", "-h"}, {}, "error: Option 'help' given more than once"},
    {{"-h", "--help"}, {}, "error: Option 'help' given more than once"},
    {{"-q", "--quiet"}, {}, "error: Option 'quiet' given more than once"},
    {{"-Zunstable-options", "-Z", "x"}, {}, "error: Option 'Z' given more than once"},
    {{"--color=never", "--color", "never"}, {}, "error: Option 'color' given more than once"},
    // The whole line is read before duplicates are counted.
    {{"--list", "--list", "--frobnicate"}, {}, "error: Unrecognized option: 'frobnicate'"},
    {{"--skip", "a", "--skip", "b"}, {}, "skip=[a,b]"},
    {{"--skip", "--list"}, {}, "skip=[--list]"},
    {{"--skip="}, {}, "skip=[]"}, // one empty skip filter: shown as []
    {{"--logfile", "-"}, {}, "logfile=-"},
    {{"--test-threads", "--help"},
     {},
     "error: argument for --test-threads must be a number > 0 (error: invalid digit found in "
     "string)"},
    {{"--nocapture", "--no-capture"}, {}, "nocapture"},
    // 2. Help, after the syntax only.
    {{"--help"}, {}, "help"},
    {{"-h"}, {}, "help"},
    {{"-qh"}, {}, "help"},
    {{"--help", "--test-threads=0"}, {}, "help"},
    {{"-h", "-Z", "foo", "--format=xml"}, {}, "help"},
    {{"--frobnicate", "--help"}, {}, "error: Unrecognized option: 'frobnicate'"},
    // 3. -Z.
    {{"-Z", "unstable-options"}, {}, z_refused},
    {{"-Z", "foo"}, {}, z_refused},
    {{"-Z", "foo"}, allow, "error: Unrecognized option to `Z`"},
    {{"-Zunstable"}, allow, "error: Unrecognized option to `Z`"},
    {{"-Z", "unstable-options"}, allow, "defaults"},
    {{"-Zunstable-options"}, {{"GOLDEN_ALLOW_UNSTABLE", "yes"}}, "defaults"},
    {{"-qZunstable-options"}, allow, "terse"},
    {{"--format=json", "-Z", "unstable-options"}, {}, z_refused},
    // 4. Experimental flags, in their fixed order.
    {{"--force-run-in-process"}, {}, experimental("\"force-run-in-process\" flag")},
    {{"--exclude-xfail"}, {}, experimental("\"exclude-xfail\" flag")},
    {{"--fail-fast"}, {}, experimental("\"fail-fast\" flag")},
    {{"--report-time"}, {}, experimental("\"report-time\" flag")},
    {{"--ensure-time"}, {}, experimental("\"ensure-time\" flag")},
    {{"--fail-fast"}, allow, experimental("\"fail-fast\" flag")}, // the variable alone is not enough
    {{"--ensure-time", "--force-run-in-process"}, {}, experimental("\"force-run-in-process\" flag")},
    {{"--fail-fast", "--exclude-xfail"}, {}, experimental("\"exclude-xfail\" flag")},
    {{"--shuffle", "--fail-fast"}, {}, experimental("\"fail-fast\" flag")},
    {{"-Zunstable-options", "--force-run-in-process", "--exclude-xfail", "--fail-fast"},
     allow,
     "exclude-xfail,in-process,fail-fast"},
    // 5. Time limits.
    {{"-Zunstable-options", "--report-time"}, allow, "report-time(50/100 500/1000 500/1000)"},
    {{"-Zunstable-options", "--ensure-time"}, allow, "ensure-time(50/100 500/1000 500/1000)"},
    {{"-Zunstable-options", "--report-time", "--ensure-time"},
     allow,
     "ensure-time(50/100 500/1000 500/1000)"},
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_UNIT", "10,20"},
                 {"GOLDEN_TIME_INTEGRATION", "+7,7"},
                 {"GOLDEN_TIME_DOC", "0,18446744073709551615"}}),
     "report-time(10/20 7/7 0/9223372036854)"},
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_UNIT", "10"}}),
     "fatal: Duration variable GOLDEN_TIME_UNIT expected to have 2 numbers separated by comma, "
     "but got 10"},
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_UNIT", ""}}),
     "fatal: Duration variable GOLDEN_TIME_UNIT expected to have 2 numbers separated by comma, "
     "but got "},
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_INTEGRATION", "x,20"}}),
     "fatal: Duration value in variable GOLDEN_TIME_INTEGRATION is expected to be a number, but "
     "got x"},
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_INTEGRATION", ",20"}}),
     "fatal: Duration value in variable GOLDEN_TIME_INTEGRATION is expected to be a number, but "
     "got "},
    {{"-Zunstable-options", "--ensure-time"},
     allow_with({{"GOLDEN_TIME_DOC", "1,2,3"}}),
     "fatal: Duration value in variable GOLDEN_TIME_DOC is expected to be a number, but got 2,3"},
    {{"-Zunstable-options", "--ensure-time"},
     allow_with({{"GOLDEN_TIME_DOC", "-1,2"}}),
     "fatal: Duration value in variable GOLDEN_TIME_DOC is expected to be a number, but got -1"},
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_UNIT", "20,10"}}),
     "fatal: Test execution warn time should be less or equal to the critical time"},
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_UNIT", "1"}, {"GOLDEN_TIME_DOC", "x,1"}}),
     "fatal: Duration variable GOLDEN_TIME_UNIT expected to have 2 numbers separated by comma, "
     "but got 1"},
    {{"-Zunstable-options"}, allow_with({{"GOLDEN_TIME_UNIT", "1"}}), "defaults"},
    // A bad time limit stops before a bad shuffle seed is looked at.
    {{"-Zunstable-options", "--report-time"},
     allow_with({{"GOLDEN_TIME_UNIT", "1"}, {"GOLDEN_SHUFFLE_SEED", "x"}}),
     "fatal: Duration variable GOLDEN_TIME_UNIT expected to have 2 numbers separated by comma, "
     "but got 1"},
    // 6. Shuffling.
    {{"--shuffle"}, {}, experimental("\"shuffle\" flag")},
    {{"--shuffle"}, allow, experimental("\"shuffle\" flag")},
    {{"-Zunstable-options", "--shuffle"}, allow, "shuffle"},
    {{"-Zunstable-options", "--shuffle"}, allow_with({{"GOLDEN_SHUFFLE", "0"}}), "shuffle"},
    {{"-Zunstable-options"}, allow_with({{"GOLDEN_SHUFFLE", "0"}}), "defaults"},
    {{"-Zunstable-options"}, allow_with({{"GOLDEN_SHUFFLE", ""}}), "shuffle"},
    {{"-Zunstable-options"}, allow_with({{"GOLDEN_SHUFFLE", "false"}}), "shuffle"},
    {{}, allow_with({{"GOLDEN_SHUFFLE", "1"}}), "defaults"},
    // 7. The shuffle seed.
    {{"--shuffle-seed", "5"}, {}, experimental("\"shuffle-seed\" option")},
    {{"-Zunstable-options", "--shuffle-seed", "5"}, allow, "seed=5"},
    {{"-Zunstable-options", "--shuffle-seed=+5"}, allow, "seed=5"},
    {{"-Zunstable-options", "--shuffle-seed=18446744073709551615"},
     allow,
     "seed=18446744073709551615"},
    {{"-Zunstable-options", "--shuffle-seed=18446744073709551616"},
     allow,
     "error: argument for --shuffle-seed must be a number (error: number too large to fit in "
     "target type)"},
    {{"-Zunstable-options", "--shuffle-seed=-5"},
     allow,
     "error: argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
    {{"-Zunstable-options", "--shuffle-seed="},
     allow,
     "error: argument for --shuffle-seed must be a number (error: cannot parse integer from empty "
     "string)"},
    {{"-Zunstable-options"}, allow_with({{"GOLDEN_SHUFFLE_SEED", "42"}}), "seed=42"},
    {{"-Zunstable-options"}, allow_with({{"GOLDEN_SHUFFLE_SEED", "+42"}}), "seed=42"},
    {{"-Zunstable-options"},
     allow_with({{"GOLDEN_SHUFFLE_SEED", "x"}}),
     "fatal: GOLDEN_SHUFFLE_SEED is `x`, should be a number."},
    {{"-Zunstable-options"},
     allow_with({{"GOLDEN_SHUFFLE_SEED", ""}}),
     "fatal: GOLDEN_SHUFFLE_SEED is ``, should be a number."},
    {{"-Zunstable-options", "--shuffle-seed=3"}, allow_with({{"GOLDEN_SHUFFLE_SEED", "x"}}), "seed=3"},
    {{}, allow_with({{"GOLDEN_SHUFFLE_SEED", "x"}}), "defaults"},
    // 8 and 9. Plain flags, lists, the ignored modes.
    {{"--include-ignored"}, {}, "ignored=yes"},
    {{"--ignored"}, {}, "ignored=only"},
    {{"--include-ignored", "--ignored"},
     {},
     "error: the options --include-ignored and --ignored are mutually exclusive"},
    {{"--format=xml", "--test-threads=0", "--ignored", "--include-ignored"},
     {},
     "error: the options --include-ignored and --ignored are mutually exclusive"},
    {{"-q"}, {}, "terse"},
    {{"--quiet"}, {}, "terse"},
    {{"--list"}, {}, "list"},
    {{"--bench"}, {}, "no-tests,bench"},
    {{"--bench", "--test"}, {}, "bench"},
    {{"--test"}, {}, "defaults"},
    {{"--logfile=run.log"}, {}, "logfile=run.log"},
    // 11. Capture.
    {{"--no-capture"}, {}, "nocapture"},
    {{"--nocapture"}, {}, "nocapture"},
    {{}, {{"GOLDEN_NOCAPTURE", "0"}}, "defaults"},
    {{}, {{"GOLDEN_NOCAPTURE", ""}}, "nocapture"},
    {{}, {{"GOLDEN_NOCAPTURE", "false"}}, "nocapture"},
    {{}, {{"GOLDEN_NOCAPTURE", "00"}}, "nocapture"},
    // 12. Worker count.
    {{"--test-threads=0"}, {}, "error: argument for --test-threads must not be 0"},
    {{"--test-threads=+0"}, {}, "error: argument for --test-threads must not be 0"},
    {{"--test-threads=-1"},
     {},
     "error: argument for --test-threads must be a number > 0 (error: invalid digit found in "
     "string)"},
    {{"--test-threads="},
     {},
     "error: argument for --test-threads must be a number > 0 (error: cannot parse integer from "
     "empty string)"},
    {{"--test-threads=+"},
     {},
     "error: argument for --test-threads must be a number > 0 (error: invalid digit found in "
     "string)"},
    {{"--test-threads", "99999999999999999999"},
     {},
     "error: argument for --test-threads must be a number > 0 (error: number too large to fit in "
     "target type)"},
    {{"--test-threads= 2"},
     {},
     "error: argument for --test-threads must be a number > 0 (error: invalid digit found in "
     "string)"},
    {{"--test-threads=+2"}, {}, "threads=2"},
    {{"--test-threads", "16"}, {}, "threads=16"},
    {{"--test-threads=0", "--color=blue"}, {}, "error: argument for --test-threads must not be 0"},
    // 13. Colour.
    {{"--color=blue"}, {}, "error: argument for --color must be auto, always, or never (was blue)"},
    {{"--color="}, {}, "error: argument for --color must be auto, always, or never (was )"},
    {{"--color", "Always"}, {}, "error: argument for --color must be auto, always, or never (was Always)"},
    {{"--color=always"}, {}, "color=always"},
    {{"--color=never"}, {}, "color=never"},
    {{"--color=auto"}, {}, "defaults"},
    {{"--color=blue", "--format=xml"}, {}, "error: argument for --color must be auto, always, or never (was blue)"},
    // 14. Format.
    {{"--format=xml"}, {}, "error: argument for --format must be pretty, terse, json or junit (was xml)"},
    {{"--format=json"}, {}, experimental("\"json\" format")},
    {{"--format", "junit"}, {}, experimental("\"junit\" format")},
    {{"--format=json"}, allow, experimental("\"json\" format")},
    {{"-Zunstable-options", "--format=json"}, allow, "json"},
    {{"-Zunstable-options", "--format=junit"}, allow, "junit"},
    {{"--format=terse"}, {}, "terse"},
    {{"-q", "--format=pretty"}, {}, "defaults"},
    {{"--format=pretty", "-q"}, {}, "defaults"},
    {{"-q", "-Zunstable-options", "--format=json"}, allow, "json"},
    // 15.
    {{"--show-output"}, {}, "show-output"},
};

// Runs every row through parse_options and compares its description as a whole, so an unexpected
// extra change fails a row just as a missing one does. EXPECT_EQ doesn't stop the loop, so one run
// shows all failing rows.
TEST(ParseOptions, EveryRowGivesItsOutcome) {
    for (const ParseRow& row : parse_rows) {
        // Each row gets a fresh environment copied from the table, so no variable carries over to
        // the next row.
        FakeEnv env{row.env, {}};
        // The parser takes the first element as the program path and skips it. Without this entry
        // the first real argument of each row would be lost.
        std::vector<std::string> args{"golden_live"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        EXPECT_EQ(describe(runner::detail::parse_options(args, env.lookup())), row.expected)
            << "arguments: " << join(row.args);
    }
}

// Here the list is completely empty, without even a program path, unlike the first table row,
// which still has one. The parser must not assume that a first element exists to skip.
TEST(ParseOptions, WithoutAnyArgumentsGivesDefaults) {
    FakeEnv env;
    EXPECT_EQ(describe(runner::detail::parse_options({}, env.lookup())), "defaults");
}

// The environment is read only where a step says so, each variable once.
TEST(ParseOptions, ReadsOnlyTheVariablesItsStepsNeed) {
    // The expected value here is the list of names asked for, not the parsed options.
    struct Row {
        std::vector<std::string> args;
        Env env;
        std::vector<std::string> asked;
    };
    // A flag that settles a question saves its lookup: --no-capture leaves out GOLDEN_NOCAPTURE,
    // and --shuffle with --shuffle-seed=1 leaves out both shuffle variables. Stopping early saves
    // the rest: --help asks for nothing, and a refused -Z asks for GOLDEN_ALLOW_UNSTABLE alone.
    // The row with --report-time also fixes the order, with the three time limits before the
    // shuffle variables.
    const std::vector<Row> rows = {
        {{}, {}, {"GOLDEN_NOCAPTURE"}},
        {{"--help"}, {}, {}},
        {{"--no-capture"}, {}, {}},
        {{"--test-threads=2", "--nocapture"}, {}, {}},
        {{"-Z", "unstable-options"}, {}, {"GOLDEN_ALLOW_UNSTABLE"}},
        {{"-Z", "unstable-options"},
         allow,
         {"GOLDEN_ALLOW_UNSTABLE", "GOLDEN_SHUFFLE", "GOLDEN_SHUFFLE_SEED", "GOLDEN_NOCAPTURE"}},
        {{"-Z", "unstable-options", "--shuffle", "--shuffle-seed=1"},
         allow,
         {"GOLDEN_ALLOW_UNSTABLE", "GOLDEN_NOCAPTURE"}},
        {{"-Z", "unstable-options", "--report-time", "--no-capture"},
         allow,
         {"GOLDEN_ALLOW_UNSTABLE", "GOLDEN_TIME_UNIT", "GOLDEN_TIME_INTEGRATION",
          "GOLDEN_TIME_DOC", "GOLDEN_SHUFFLE", "GOLDEN_SHUFFLE_SEED"}},
    };
    for (const Row& row : rows) {
        FakeEnv env{row.env, {}};
        std::vector<std::string> args{"golden_live"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // The outcome is dropped because the table above covers it; what counts here is the record
        // left in env.asked.
        runner::detail::parse_options(args, env.lookup());
        // Comparing whole vectors checks order and count together, so a second lookup of the same
        // variable fails the row even if the parsed result is right.
        EXPECT_EQ(env.asked, row.asked) << "arguments: " << join(row.args);
    }
}

// Checks the reader that turns text into a number no larger than a given maximum, or into a reason
// that the option messages show in brackets.
TEST(ParseUnsigned, GivesTheValueOrTheReason) {
    struct Row {
        std::string text;
        // The limit is inclusive: with 255, the text "255" is accepted and "256" is too large.
        std::uint64_t max;
        // Holds the value in decimal or the reason text, whichever the row should produce.
        std::string expected;
    };
    // Text is judged from left to right and the first problem wins: "99999999999999999999x"
    // overflows before the x is reached, while "1x99999999999999999999" fails at the x.
    // 18446744073709551615 is the largest 64-bit value, so adding one overflows. One leading plus
    // is allowed, but "+" alone is an invalid digit, not an empty string. Blanks, underscores, a
    // minus even before 0, and digits outside ASCII are refused.
    const std::vector<Row> rows = {
        {"0", UINT64_MAX, "0"},
        {"007", UINT64_MAX, "7"},
        {"+12", UINT64_MAX, "12"},
        {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
        {"18446744073709551616", UINT64_MAX, "number too large to fit in target type"},
        {"99999999999999999999x", UINT64_MAX, "number too large to fit in target type"},
        {"1x99999999999999999999", UINT64_MAX, "invalid digit found in string"},
        {"", UINT64_MAX, "cannot parse integer from empty string"},
        {"+", UINT64_MAX, "invalid digit found in string"},
        {"-", UINT64_MAX, "invalid digit found in string"},
        {"-0", UINT64_MAX, "invalid digit found in string"},
        {"++1", UINT64_MAX, "invalid digit found in string"},
        {" 1", UINT64_MAX, "invalid digit found in string"},
        {"1 ", UINT64_MAX, "invalid digit found in string"},
        {"1_000", UINT64_MAX, "invalid digit found in string"},
        {"\xD9\xA3", UINT64_MAX, "invalid digit found in string"}, // ARABIC-INDIC DIGIT THREE
        {"255", 255, "255"},
        {"256", 255, "number too large to fit in target type"},
    };
    for (const Row& row : rows) {
        const auto parsed = runner::detail::parse_unsigned(row.text, row.max);
        // Both alternatives become text so that one column can hold either. A number is printed
        // afresh from its value, so "007" is compared as "7" and "+12" as "12".
        const std::string got = std::holds_alternative<std::uint64_t>(parsed)
                                    ? std::to_string(std::get<std::uint64_t>(parsed))
                                    : std::get<runner::detail::NumberError>(parsed).reason;
        // The quotes around the text make the blank in " 1" or "1 " visible when a row fails.
        EXPECT_EQ(got, row.expected) << "text: \"" << row.text << "\"";
    }
}

// Checks how a description is broken into rows: runs of blanks and tabs shrink to one blank, lines
// without words give no row, and words join a row as long as it stays within 54 characters.
TEST(FillDescription, RefillsEachLineIntoRowsOfAtMost54) {
    // With a blank and 26 more characters this fills a row exactly; with 27 more the row would
    // need 55, so the second word moves down.
    const std::string word27(27, 'w');
    // Built by a lambda called on the spot so the string can be const. It holds 27 characters in
    // 54 bytes, which makes counting bytes and counting characters give different results.
    const std::string e27 = [] {
        std::string s;
        for (int i = 0; i < 27; ++i) s += "\xC3\xA9"; // é: two bytes, one character
        return s;
    }();
    // Longer than a whole row. Such a word is expected to stay in one piece on a row of its own,
    // over the limit, with its neighbours "a" and "b" on separate rows.
    const std::string long60(60, 'L');
    struct Row {
        std::string description;
        std::vector<std::string> rows;
    };
    // A line break in the description always ends a row, so "first" and "second" stay apart
    // although both would fit on one. In the accented row, substr(2) drops one whole two-byte
    // character and leaves 26: 27 + 1 + 26 = 54 characters fit, though they take 54 + 1 + 52 = 107
    // bytes.
    const std::vector<Row> rows = {
        {"", {}},
        {"   \n            \n ", {}},
        {"  one   line\twith  gaps  ", {"one line with gaps"}},
        {"first\n\n            second\n            ", {"first", "second"}},
        // 27 + 1 + 26 = 54 fits; one more character does not.
        {word27 + " " + std::string(26, 'x'), {word27 + " " + std::string(26, 'x')}},
        {word27 + " " + std::string(27, 'x'), {word27, std::string(27, 'x')}},
        // Counted in characters, not bytes.
        {e27 + " " + e27.substr(2), {e27 + " " + e27.substr(2)}},
        {"a " + long60 + " b", {"a", long60, "b"}},
        {long60, {long60}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(runner::detail::fill_description(row.description), row.rows)
            << "description: \"" << row.description << "\"";
}

// The whole help text, laid out by hand from the layout rules.
TEST(HelpText, IsTheFullExpectedText) {
    // As wide as the column for option names, so a line starting with it carries description text
    // and no option.
    const std::string pad24(24, ' ');
    // A name part under 24 characters is padded to 24 and the description follows on the same
    // line; from 24 on, it starts on the next line. A flag without an argument keeps a blank after
    // its name, and that blank counts: --exclude-xfail takes 8 + 15 + 1 = 24 and breaks, while -Z
    // unstable-options takes 4 + 2 + 1 + 16 = 23 and doesn't. The blanks before those line breaks
    // belong to the expected text.
    const std::string expected =
        "Usage: /path/to/golden_live [OPTIONS] [FILTERS...]\n"
        "\n"
        "Options:\n"
        "        --include-ignored \n"
        "                        Run ignored and not ignored tests\n"
        "        --ignored       Run only ignored tests\n"
        "        --force-run-in-process \n"
        "                        Run every test inside the runner's own process, even\n"
        "                        in a build that ends the process on a failure\n"
        "        --exclude-xfail \n"
        "                        Leave out tests marked as expected to fail\n"
        "        --test          Run tests and not benchmarks\n"
        "        --bench         Run benchmarks instead of tests\n"
        "        --list          List all tests and benchmarks\n"
        "        --fail-fast     Don't start new tests after the first failure\n"
        "    -h, --help          Display this message\n"
        "        --logfile PATH  Write logs to the specified file (deprecated)\n"
        "        --no-capture    don't capture stdout/stderr of each task, allow\n"
        "                        printing directly\n"
        "        --test-threads n_threads\n"
        "                        Number of threads used for running tests in parallel\n"
        "        --skip FILTER   Skip tests whose names contain FILTER (this flag can\n"
        "                        be used multiple times)\n"
        "    -q, --quiet         Display one character per test instead of one line.\n"
        "                        Alias to --format=terse\n"
        "        --exact         Exactly match filters rather than by substring\n"
        "        --color auto|always|never\n"
        "                        Configure coloring of output:\n"
        "                        auto = colorize if stdout is a tty and tests are run\n"
        "                        on serially (default);\n"
        "                        always = always colorize output;\n"
        "                        never = never colorize output;\n"
        "        --format pretty|terse|json|junit\n"
        "                        Configure formatting of output:\n"
        "                        pretty = Print verbose output;\n"
        "                        terse = Display one character per test;\n"
        "                        json = Output a json document;\n"
        "                        junit = Output a JUnit document\n"
        "        --show-output   Show captured stdout of successful tests\n"
        "    -Z unstable-options Enable experimental options (permitted while\n"
        "                        GOLDEN_ALLOW_UNSTABLE is set):\n"
        "                        unstable-options = Allow use of experimental features\n"
        "        --report-time   Show execution time of each test.\n"
        "                        Threshold values for colorized output can be\n"
        "                        configured via\n"
        "                        GOLDEN_TIME_UNIT, GOLDEN_TIME_INTEGRATION and\n"
        "                        GOLDEN_TIME_DOC environment variables.\n"
        "                        Expected format of environment variable is\n"
        "                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
        "                        Durations must be specified in milliseconds, e.g.\n"
        "                        `500,2000` means that the warn time\n"
        "                        is 0.5 seconds, and the critical time is 2 seconds.\n"
        "                        Not available for --format=terse\n"
        "        --ensure-time   Treat excess of the test execution time limit as\n"
        "                        error.\n"
        "                        Threshold values for this option can be configured via\n"
        "                        GOLDEN_TIME_UNIT, GOLDEN_TIME_INTEGRATION and\n"
        "                        GOLDEN_TIME_DOC environment variables.\n"
        "                        Expected format of environment variable is\n"
        "                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
        "                        `CRITICAL_TIME` here means the limit that should not\n"
        "                        be exceeded by test.\n"
        "        --shuffle       Run tests in random order\n"
        "        --shuffle-seed SEED\n"
        "                        Run tests in random order; seed the random number\n"
        "                        generator with SEED\n"
        "\n"
        "\n"
        "The FILTER string is tested against the name of all tests, and only those\n"
        "tests whose names contain the filter are run. Multiple filter strings may\n"
        "be passed, which will run all tests matching any of the filters.\n"
        "\n"
        "By default, all tests are run in parallel. This can be altered with the\n"
        "--test-threads flag when running tests (set it to 1).\n"
        "\n"
        "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
        "the tests in random order. Pass the generated \"shuffle seed\" to\n"
        "--shuffle-seed to run the tests in the same order again. Note that\n"
        "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
        "parallel.\n"
        "\n"
        "All tests have their standard output and standard error captured by default.\n"
        "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
        "Logging is not captured by default.\n"
        "\n"
        "Test Attributes:\n"
        "\n"
        "    `adapt<fn>`        - Registers fn in the case table as a test to be run.\n"
        "                         The function takes no arguments.\n"
        "    `bench`            - Registers a function as a benchmark to be run. The\n"
        "                         function takes one argument, the benchmark timer.\n"
        "    `expected_failure` - The test passes only if it fails. When a text is\n"
        "                         given, the failure message must contain it.\n"
        "    `ignored`          - The test is skipped in normal runs; --ignored or\n"
        "                         --include-ignored runs it.\n";
    // Compares the complete text, so any change to an option, its description or the layout has to
    // be made in the expected string too.
    EXPECT_EQ(runner::help_text("/path/to/golden_live"), expected);
    // No row of a description passes column 24 + 54.
    std::size_t start = 0;
    // The loop measures the hand-written text, not the output; the comparison above ties the two
    // together. It guards against an expected string edited to match rows that are too wide.
    while (start < expected.size()) {
        const std::size_t end = expected.find('\n', start);
        const std::string line = expected.substr(start, end - start);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. Lines indented further, such as the 25 blanks under Test Attributes, match as
        // well and are measured too.
        if (line.rfind(pad24, 0) == 0) {
            // size counts bytes, which equals characters here because the text is plain ASCII. The
            // row ending in "for this option can be configured via" uses all 54 characters and
            // reaches the limit of 78.
            EXPECT_LE(line.size(), 24u + 54u) << line;
        }
        // Steps past the line break. The expected text has to end with one: otherwise find would
        // return npos, adding 1 would wrap to 0, and the loop would start over without end.
        start = end + 1;
    }
}

TEST(HelpText, ShowsTheProgramGiven) {
    // Cuts off the usage prefix and keeps everything behind the program name. Taking it from the
    // function's own output means this test depends on the name alone; the wording is checked by
    // the test before.
    const std::string rest = runner::help_text("x").substr(std::string("Usage: x").size());
    EXPECT_EQ(runner::help_text("..."), "Usage: ..." + rest);
    // The path is shown as given: blanks aren't quoted, backslashes aren't changed, and neither
    // the directory nor the .exe ending is removed.
    EXPECT_EQ(runner::help_text("C:\\dir with space\\golden_live.exe"),
              "Usage: C:\\dir with space\\golden_live.exe" + rest);
}

// Checks the order of the sources for the number of workers, and that a bad variable is fatal
// instead of falling through to the next source.
TEST(WorkerCount, OptionThenVariableThenPlatformThenOne) {
    struct Row {
        std::optional<std::size_t> option;
        Env env;
        // The platform's own count is passed in, with nullopt for a platform that can't tell, so
        // the result doesn't depend on the machine running the test.
        std::optional<std::size_t> available;
        std::string expected;
    };
    // In the first row the option 3 wins, and the unreadable variable "x" causes no error because
    // it isn't needed. Without an option, "0", "-2", an empty value and an overflowing one are all
    // fatal although the platform offers 8. With no source left, the count is 1.
    const std::vector<Row> rows = {
        {3, {{"GOLDEN_TEST_THREADS", "x"}}, 8, "3"},
        {std::nullopt, {{"GOLDEN_TEST_THREADS", "4"}}, 8, "4"},
        {std::nullopt, {{"GOLDEN_TEST_THREADS", "+4"}}, 8, "4"},
        {std::nullopt, {}, 8, "8"},
        {std::nullopt, {}, std::nullopt, "1"},
        {std::nullopt,
         {{"GOLDEN_TEST_THREADS", "0"}},
         8,
         "fatal: GOLDEN_TEST_THREADS is `0`, should be a positive integer."},
        {std::nullopt,
         {{"GOLDEN_TEST_THREADS", "-2"}},
         8,
         "fatal: GOLDEN_TEST_THREADS is `-2`, should be a positive integer."},
        {std::nullopt,
         {{"GOLDEN_TEST_THREADS", ""}},
         8,
         "fatal: GOLDEN_TEST_THREADS is ``, should be a positive integer."},
        {std::nullopt,
         {{"GOLDEN_TEST_THREADS", "99999999999999999999"}},
         8,
         "fatal: GOLDEN_TEST_THREADS is `99999999999999999999`, should be a positive integer."},
    };
    for (const Row& row : rows) {
        // Starts from the defaults and sets only the thread count, as the parser would after
        // --test-threads.
        RunOptions options;
        options.test_threads = row.option;
        FakeEnv env{row.env, {}};
        const auto count = runner::detail::worker_count(options, env.lookup(), row.available);
        // A Fatal outcome gets the same prefix as in describe, so a message can't be mistaken for
        // a count.
        const std::string got = std::holds_alternative<std::size_t>(count)
                                    ? std::to_string(std::get<std::size_t>(count))
                                    : "fatal: " + std::get<runner::Fatal>(count).message;
        EXPECT_EQ(got, row.expected);
        // The variable is not looked at when the option decides.
        if (row.option) {
            // A right count alone would not show an unneeded lookup, so the record of names is
            // checked as well.
            EXPECT_TRUE(env.asked.empty());
        }
    }
}

// Checks the colour decision with the terminal state passed in as a plain value, so no real
// terminal is needed.
TEST(UseColor, AutoNeedsCaptureAndATerminal) {
    struct Row {
        runner::ColorChoice choice;
        // True means that test output is not captured, so false is the state that automatic colour
        // needs.
        bool nocapture;
        bool terminal;
        bool expected;
    };
    using C = runner::ColorChoice;
    // The fixed choices are tried against conditions pointing the other way: always gives colour
    // without capture or a terminal, and never gives none with both. For the automatic choice, one
    // row meets both conditions and the other two each break one of them, so neither check can be
    // dropped unnoticed.
    const std::vector<Row> rows = {
        {C::always, true, false, true},  {C::never, false, true, false},
        {C::auto_, false, true, true},   {C::auto_, true, true, false},
        {C::auto_, false, false, false},
    };
    for (const Row& row : rows) {
        RunOptions options;
        options.color = row.choice;
        options.nocapture = row.nocapture;
        // On failure the message shows the choice as a number, followed by the two flags as 0 or
        // 1, which identifies the row.
        EXPECT_EQ(runner::detail::use_color(options, row.terminal), row.expected)
            << static_cast<int>(row.choice) << row.nocapture << row.terminal;
    }
}

} // namespace
