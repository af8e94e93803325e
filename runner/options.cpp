// The runner's command line: syntax, the checks in their fixed order, the
// environment overrides, and the help text built from the option table.
#include "runner/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "runner/options_detail.h"

namespace runner {
namespace {

// Only the presence of this variable is tested, not its value, and only once -Z has been given.
constexpr std::string_view allow_unstable_var = "GOLDEN_ALLOW_UNSTABLE";
// The value "0" counts as off and any other value as on. The two command-line spellings win: with
// either one given, the variable is not read.
constexpr std::string_view nocapture_var = "GOLDEN_NOCAPTURE";
// Read only when -Z unstable-options was accepted and --shuffle is absent; "0" means off, any
// other value on.
constexpr std::string_view shuffle_var = "GOLDEN_SHUFFLE";
constexpr std::string_view shuffle_seed_var = "GOLDEN_SHUFFLE_SEED";
constexpr std::string_view time_unit_var = "GOLDEN_TIME_UNIT";
constexpr std::string_view time_integration_var = "GOLDEN_TIME_INTEGRATION";
constexpr std::string_view time_doc_var = "GOLDEN_TIME_DOC";
// Used when --test-threads is absent. Unlike the on/off variables it must hold a positive number,
// and 0 is refused.
constexpr std::string_view test_threads_var = "GOLDEN_TEST_THREADS";

// Indices into the option table, in the order the help text lists them.
enum Opt : std::size_t {
    // Each enumerator must stand at the same position as its row in options_table, because both
    // the parser and the later checks index the table with it. A new option needs an entry in both
    // places. opt_count stays last, since it sizes the table and also serves as the "not found"
    // result of the searches.
    include_ignored, ignored, force_run_in_process, exclude_xfail, test, bench, list, fail_fast,
    help, logfile, no_capture, test_threads, skip, quiet, exact, color, format, show_output,
    unstable, report_time, ensure_time, shuffle, shuffle_seed, nocapture_alias, opt_count
};

// One row drives both parsing and help. takes_value decides whether the parser consumes a value,
// repeatable exempts the option from the duplicate check, and hidden affects help_text only, so a
// hidden option still parses normally.
struct OptSpec {
    char short_name;            // '\0' when there is none
    std::string_view long_name; // empty when there is none
    std::string_view hint;      // the value placeholder; empty for a flag
    bool takes_value;
    bool repeatable;
    bool hidden;
    std::string_view description; // as stored; the help layout re-fills it
};

// The time-limit paragraph shared by --report-time and --ensure-time.
#define GOLDEN_TIME_VARS                                                                      \
    "            GOLDEN_TIME_UNIT, GOLDEN_TIME_INTEGRATION and\n"                             \
    "            GOLDEN_TIME_DOC environment variables.\n"

// The array size is fixed by opt_count, so a forgotten row at the end would compile as an empty
// one that no argument can match. In the descriptions the line breaks survive into the help text,
// but the indentation after them does not: fill_description collapses each run of spaces to one.
constexpr std::array<OptSpec, opt_count> options_table{{
    {0, "include-ignored", "", false, false, false, "Run ignored and not ignored tests"},
    {0, "ignored", "", false, false, false, "Run only ignored tests"},
    {0, "force-run-in-process", "", false, false, false,
     "Run every test inside the runner's own process, even in a build that ends the process "
     "on a failure"},
    {0, "exclude-xfail", "", false, false, false, "Leave out tests marked as expected to fail"},
    {0, "test", "", false, false, false, "Run tests and not benchmarks"},
    {0, "bench", "", false, false, false, "Run benchmarks instead of tests"},
    {0, "list", "", false, false, false, "List all tests and benchmarks"},
    {0, "fail-fast", "", false, false, false, "Don't start new tests after the first failure"},
    {'h', "help", "", false, false, false, "Display this message"},
    {0, "logfile", "PATH", true, false, false, "Write logs to the specified file (deprecated)"},
    {0, "no-capture", "", false, false, false,
     "don't capture stdout/stderr of each task, allow printing directly"},
    {0, "test-threads", "n_threads", true, false, false,
     "Number of threads used for running tests in parallel"},
    {0, "skip", "FILTER", true, true, false,
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {'q', "quiet", "", false, false, false,
     "Display one character per test instead of one line. Alias to --format=terse"},
    {0, "exact", "", false, false, false, "Exactly match filters rather than by substring"},
    {0, "color", "auto|always|never", true, false, false,
     "Configure coloring of output:\n"
     "            auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "            always = always colorize output;\n"
     "            never  = never colorize output;"},
    {0, "format", "pretty|terse|json|junit", true, false, false,
     "Configure formatting of output:\n"
     "            pretty = Print verbose output;\n"
     "            terse  = Display one character per test;\n"
     "            json   = Output a json document;\n"
     "            junit  = Output a JUnit document"},
    {0, "show-output", "", false, false, false, "Show captured stdout of successful tests"},
    {'Z', "", "unstable-options", true, false, false,
     "Enable experimental options (permitted while GOLDEN_ALLOW_UNSTABLE is set):\n"
     "            unstable-options = Allow use of experimental features"},
    {0, "report-time", "", false, false, false,
     "Show execution time of each test.\n"
     "\n"
     "            Threshold values for colorized output can be configured via\n" GOLDEN_TIME_VARS
     "\n"
     "            Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "            Durations must be specified in milliseconds, e.g. `500,2000` means that the warn "
     "time\n"
     "            is 0.5 seconds, and the critical time is 2 seconds.\n"
     "\n"
     "            Not available for --format=terse"},
    {0, "ensure-time", "", false, false, false,
     "Treat excess of the test execution time limit as error.\n"
     "\n"
     "            Threshold values for this option can be configured via\n" GOLDEN_TIME_VARS
     "\n"
     "            Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "\n"
     "            `CRITICAL_TIME` here means the limit that should not be exceeded by test.\n"
     "            "},
    {0, "shuffle", "", false, false, false, "Run tests in random order"},
    {0, "shuffle-seed", "SEED", true, false, false,
     "Run tests in random order; seed the random number generator with SEED"},
    // Kept for old scripts; not shown in the help text.
    {0, "nocapture", "", false, false, true, ""},
}};

#undef GOLDEN_TIME_VARS

// Appended to the help text as it stands, without passing through fill_description, so the line
// breaks and indentation here are exactly what the user sees.
constexpr std::string_view closing_text =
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

// Column where descriptions begin. An entry whose option part already takes 24 characters or more
// gets its description on the next line, indented to this column.
constexpr std::size_t description_column = 24;

// A fixed ASCII set, independent of the locale. Bytes of a multi-byte UTF-8 character are never in
// it, so splitting at these characters cannot cut one in half.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Characters, not bytes: a UTF-8 continuation byte does not start one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have the top bits 10. For "é", stored as C3 A9, the first byte counts and
    // the second does not, giving 1.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The result is a view into the caller's text and lives no longer than it. Text made of spaces
// alone comes back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// -Z has no long name, so messages about it use the single letter; an option with both, such as
// help, is named by the long one.
std::string option_display_name(const OptSpec& option) {
    return option.long_name.empty() ? std::string(1, option.short_name) : std::string(option.long_name);
}

// `what` is the noun for the message: "flag", "option" or "format", depending on how the caller's
// option is used.
std::string experimental_rejection(std::string_view name, std::string_view what) {
    return "the \"" + std::string(name) + "\" " + std::string(what) +
           " is only accepted together with -Z unstable-options on a build that permits "
           "experimental options";
}

// Reads a time-limit variable into its threshold; absent leaves the default.
std::optional<Fatal> read_time_limit(const detail::EnvLookup& env, std::string_view var,
                                     TimeThreshold& threshold) {
    const std::optional<std::string> value = env(var);
    if (!value) return std::nullopt;
    // Only the first comma separates. "500,2000,1" gives the parts "500" and "2000,1", and the
    // second is then refused as not a number. Spaces are not trimmed, so "500, 2000" is refused as
    // well.
    const std::size_t comma = value->find(',');
    if (comma == std::string::npos)
        return Fatal{"Duration variable " + std::string(var) +
                     " expected to have 2 numbers separated by comma, but got " + *value};
    const std::string parts[2] = {value->substr(0, comma), value->substr(comma + 1)};
    std::uint64_t millis[2] = {};
    for (int i = 0; i < 2; ++i) {
        const auto parsed = detail::parse_unsigned(parts[i]);
        if (std::holds_alternative<detail::NumberError>(parsed))
            return Fatal{"Duration value in variable " + std::string(var) +
                         " is expected to be a number, but got " + parts[i]};
        millis[i] = std::get<std::uint64_t>(parsed);
    }
    // Equal values are accepted. The comparison uses the numbers as given, before they are capped
    // below; capping both at the same maximum cannot reverse their order.
    if (millis[0] > millis[1])
        return Fatal{"Test execution warn time should be less or equal to the critical time"};
    // Limits are compared with execution times in nanoseconds; keep them within
    // that range so the comparison cannot overflow.
    constexpr std::uint64_t max_millis = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max())
            .count());
    // The threshold is assigned only after both numbers have passed, so a Fatal return leaves the
    // caller's defaults untouched. With 64-bit nanoseconds the cap is 9223372036854 ms, rounded
    // down so that converting it back to nanoseconds still fits.
    threshold.warn = std::chrono::milliseconds(std::min(millis[0], max_millis));
    threshold.critical = std::chrono::milliseconds(std::min(millis[1], max_millis));
    return std::nullopt;
}

} // namespace

namespace detail {

// Accepts decimal digits with an optional single leading '+'. "-1", " 5" and "+" alone are invalid
// digits, while empty text has a reason of its own. The reason strings end up in the messages of
// --shuffle-seed and --test-threads.
std::variant<std::uint64_t, NumberError> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return NumberError{"cannot parse integer from empty string"};
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return NumberError{"invalid digit found in string"};
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return NumberError{"invalid digit found in string"};
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests whether value * 10 + digit would exceed max without computing it. With max 255 and
        // value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 249 / 10 =
        // 24 and is refused. This relies on max being at least 9, so that the subtraction cannot
        // wrap.
        if (value > (max - digit) / 10) return NumberError{"number too large to fit in target type"};
        value = value * 10 + digit;
    }
    return value;
}

// Greedy fill: words are joined by single spaces until the next would pass width, counted in
// characters. A line break in the description always starts a new row, and blank lines produce
// none. A word longer than width is not split but gets a row to itself. An empty description gives
// no rows.
std::vector<std::string> fill_description(std::string_view description, std::size_t width) {
    std::vector<std::string> rows;
    std::string_view rest = trim(description);
    while (true) {
        // On the last line eol is npos; substr then takes everything that remains, and the check
        // at the bottom ends the loop.
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        std::string row;
        std::size_t row_chars = 0;
        std::size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && is_space(line[pos])) ++pos;
            const std::size_t start = pos;
            while (pos < line.size() && !is_space(line[pos])) ++pos;
            // No word was found after the spaces, so only trailing blanks were left on this line.
            if (start == pos) break;
            const std::string_view word = line.substr(start, pos - start);
            const std::size_t word_chars = char_count(word);
            // The extra 1 is the space that would join the word to the row. With width 10, "hello"
            // followed by "world" needs 5 + 1 + 5 = 11, so "world" opens a new row.
            if (!row.empty() && row_chars + 1 + word_chars > width) {
                rows.push_back(std::move(row));
                // A moved-from string has no guaranteed content, so it is cleared before being
                // filled again.
                row.clear();
                row_chars = 0;
            }
            if (!row.empty()) {
                row += ' ';
                ++row_chars;
            }
            row += word;
            row_chars += word_chars;
        }
        if (!row.empty()) rows.push_back(std::move(row));
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return rows;
}

// The order of the steps decides which problem is reported when there are several, since the first
// one returns. Step 1 finishes before help is looked at, so an unknown option or a duplicate is
// rejected even next to --help. Variables are read through env only, and only in the steps that
// need them; an exception thrown by env passes through to the caller.
ParseOutcome parse_options(const std::vector<std::string>& args, const EnvLookup& env) {
    // 1. Syntax: gather every occurrence of every option, and the free arguments.
    std::array<std::vector<std::string>, opt_count> given;
    std::vector<std::string> free_args;
    bool options_ended = false;
    // Starts at 1 because args[0] is not an option; it is skipped unread.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are too short to be options and become filters, as does
        // everything after "--".
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            free_args.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg[1] == '-') {
            const std::string body = arg.substr(2);
            // Only the first '=' separates name from value: "--skip=a=b" gives the value "a=b".
            // "--skip=" gives an empty value, which still counts as given.
            const std::size_t eq = body.find('=');
            const std::string name = body.substr(0, eq);
            std::size_t id = 0;
            // Names must match in full; abbreviations are not tried. Rows without a long name are
            // passed over, otherwise "--=x", whose name is empty, would match -Z.
            while (id < opt_count && (options_table[id].long_name.empty() ||
                                      options_table[id].long_name != name))
                ++id;
            if (id == opt_count) return Rejected{"Unrecognized option: '" + name + "'"};
            if (options_table[id].takes_value) {
                if (eq != std::string::npos) {
                    given[id].push_back(body.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    // The next argument is taken as the value whatever it looks like: in "--skip
                    // --list", "--list" is the text to skip and not an option. The increment keeps
                    // the loop from seeing it again.
                    given[id].push_back(args[++i]);
                } else {
                    return Rejected{"Argument to option '" + name + "' missing"};
                }
            } else {
                if (eq != std::string::npos)
                    return Rejected{"Option '" + name + "' does not take an argument"};
                // A flag is recorded as an empty string, so the number of entries is the number of
                // occurrences. Both present() and the duplicate check depend on that.
                given[id].emplace_back();
            }
        } else {
            // A group of short options; one that takes a value takes the rest
            // of the argument, or the next argument when nothing is left.
            std::size_t pos = 1;
            // For example, "-qZunstable-options" sets -q, then gives -Z the rest,
            // "unstable-options".
            while (pos < arg.size()) {
                // Takes in the continuation bytes of a UTF-8 character, so that the rejection
                // message quotes the whole character and not a broken first byte.
                std::size_t len = 1;
                while (pos + len < arg.size() &&
                       (static_cast<unsigned char>(arg[pos + len]) & 0xC0) == 0x80)
                    ++len;
                const std::string letter = arg.substr(pos, len);
                std::size_t id = 0;
                // The length test keeps a multi-byte character from matching by its first byte
                // alone.
                while (id < opt_count && !(options_table[id].short_name != 0 && len == 1 &&
                                           options_table[id].short_name == letter[0]))
                    ++id;
                if (id == opt_count) return Rejected{"Unrecognized option: '" + letter + "'"};
                pos += len;
                if (options_table[id].takes_value) {
                    if (pos < arg.size()) {
                        given[id].push_back(arg.substr(pos));
                    } else if (i + 1 < args.size()) {
                        given[id].push_back(args[++i]);
                    } else {
                        return Rejected{"Argument to option '" + letter + "' missing"};
                    }
                    // The value used up the rest of this argument or the whole next one, so no
                    // letters of the group remain.
                    break;
                }
                given[id].emplace_back();
            }
        }
    }
    // Runs after all arguments are read, so with several duplicates the first in table order is
    // reported, not the first typed. --no-capture and --nocapture are separate rows, so one of
    // each may be given together.
    for (std::size_t id = 0; id < opt_count; ++id)
        if (!options_table[id].repeatable && given[id].size() > 1)
            return Rejected{"Option '" + option_display_name(options_table[id]) +
                            "' given more than once"};
    auto present = [&](Opt id) { return !given[id].empty(); };
    // Valid only after present() has returned true for the same option, because front() needs a
    // non-empty list.
    auto value = [&](Opt id) -> const std::string& { return given[id].front(); };

    // 2. Help wins over everything that follows.
    if (present(help)) return ShowHelp{};

    RunOptions options;

    // 3. -Z: experimental options need both the flag and a build that permits them.
    bool allowed = false;
    if (present(unstable)) {
        if (!env(allow_unstable_var))
            return Rejected{"the option `Z` is only accepted on a build that permits experimental "
                            "options (set " +
                            std::string(allow_unstable_var) + ")"};
        // Checked after the variable, so a wrong -Z value on a build without permission gets the
        // message about permission instead.
        if (value(unstable) != "unstable-options") return Rejected{"Unrecognized option to `Z`"};
        allowed = true;
    }

    // 4. Experimental flags.
    for (Opt id : {force_run_in_process, exclude_xfail, fail_fast, report_time, ensure_time})
        if (present(id) && !allowed)
            return Rejected{experimental_rejection(options_table[id].long_name, "flag")};
    // From here on an experimental flag that is present has been permitted by the check above.
    options.force_run_in_process = present(force_run_in_process);
    options.exclude_should_panic = present(exclude_xfail);
    options.fail_fast = present(fail_fast);

    // 5. Time limits, read only when times are reported or enforced.
    if (present(report_time) || present(ensure_time)) {
        TimeOptions time;
        // --report-time alone loads the limits without making an excess an error. --ensure-time
        // does both, so it does not need --report-time beside it.
        time.error_on_excess = present(ensure_time);
        if (auto fatal = read_time_limit(env, time_unit_var, time.unit)) return *fatal;
        if (auto fatal = read_time_limit(env, time_integration_var, time.integration))
            return *fatal;
        if (auto fatal = read_time_limit(env, time_doc_var, time.doc_example)) return *fatal;
        options.time_options = time;
    }

    // 6. Shuffling.
    if (present(shuffle)) {
        if (!allowed) return Rejected{experimental_rejection("shuffle", "flag")};
        options.shuffle = true;
    } else if (allowed) {
        // Without -Z the variable is ignored silently, while the flag without -Z is rejected.
        // Scripts can thus leave it set for ordinary runs.
        const auto var = env(shuffle_var);
        options.shuffle = var && *var != "0";
    }

    // 7. The shuffle seed.
    if (present(shuffle_seed)) {
        if (!allowed) return Rejected{experimental_rejection("shuffle-seed", "option")};
        const auto parsed = parse_unsigned(value(shuffle_seed));
        if (const auto* error = std::get_if<NumberError>(&parsed))
            return Rejected{"argument for --shuffle-seed must be a number (error: " +
                            error->reason + ")"};
        // Only the seed is stored here; options.shuffle keeps what step 6 gave it.
        options.shuffle_seed = std::get<std::uint64_t>(parsed);
    } else if (allowed) {
        if (const auto var = env(shuffle_seed_var)) {
            const auto parsed = parse_unsigned(*var);
            // A bad value typed on the command line is Rejected, but one from the environment is
            // Fatal. The time limits and the worker count follow the same division.
            if (std::holds_alternative<NumberError>(parsed))
                return Fatal{std::string(shuffle_seed_var) + " is `" + *var +
                             "`, should be a number."};
            options.shuffle_seed = std::get<std::uint64_t>(parsed);
        }
    }

    // 8. Plain flags and lists.
    options.exact = present(exact);
    options.list = present(list);
    options.skip = given[skip];
    options.bench_benchmarks = present(bench);
    // Tests are switched off only by --bench without --test; giving both selects both.
    options.run_tests = !present(bench) || present(test);
    if (present(logfile)) options.logfile = value(logfile);

    // 9.
    if (present(include_ignored) && present(ignored))
        return Rejected{"the options --include-ignored and --ignored are mutually exclusive"};
    options.run_ignored = present(include_ignored) ? RunIgnored::yes
                          : present(ignored)       ? RunIgnored::only
                                                   : RunIgnored::no;

    // 10.
    options.filters = std::move(free_args);

    // 11. Capture: the flags, else the variable.
    if (present(no_capture) || present(nocapture_alias)) {
        options.nocapture = true;
    } else {
        // Not reached when a flag is given, so a badly encoded value in the variable cannot stop
        // such a run.
        const auto var = env(nocapture_var);
        options.nocapture = var && *var != "0";
    }

    // 12.
    if (present(test_threads)) {
        // The SIZE_MAX bound makes a number too large for size_t an error here, so the cast below
        // loses nothing.
        const auto parsed = parse_unsigned(value(test_threads), SIZE_MAX);
        if (const auto* error = std::get_if<NumberError>(&parsed))
            return Rejected{"argument for --test-threads must be a number > 0 (error: " +
                            error->reason + ")"};
        const std::uint64_t n = std::get<std::uint64_t>(parsed);
        if (n == 0) return Rejected{"argument for --test-threads must not be 0"};
        options.test_threads = static_cast<std::size_t>(n);
    }

    // 13.
    if (present(color)) {
        // Compared exactly, so "Always" is refused.
        const std::string& v = value(color);
        if (v == "auto") options.color = ColorChoice::auto_;
        else if (v == "always") options.color = ColorChoice::always;
        else if (v == "never") options.color = ColorChoice::never;
        else return Rejected{"argument for --color must be auto, always, or never (was " + v + ")"};
    }

    // 14. --format wins over -q.
    if (present(format)) {
        const std::string& v = value(format);
        if (v == "pretty") {
            options.format = OutputFormat::pretty;
        } else if (v == "terse") {
            options.format = OutputFormat::terse;
        } else if (v == "json" || v == "junit") {
            // pretty and terse need no permission; only json and junit are experimental.
            if (!allowed) return Rejected{experimental_rejection(v, "format")};
            options.format = v == "json" ? OutputFormat::json : OutputFormat::junit;
        } else {
            return Rejected{"argument for --format must be pretty, terse, json or junit (was " + v +
                            ")"};
        }
    } else {
        options.format = present(quiet) ? OutputFormat::terse : OutputFormat::pretty;
    }

    // 15.
    options.show_output = present(show_output);
    return options;
}

// The first source that applies wins: --test-threads, then the variable, then the number the
// platform reports, then 1. The option needs no check here because parse_options has already
// refused 0.
std::variant<std::size_t, Fatal> worker_count(const RunOptions& options, const EnvLookup& env,
                                              std::optional<std::size_t> available) {
    if (options.test_threads) return *options.test_threads;
    if (const auto var = env(test_threads_var)) {
        const auto parsed = parse_unsigned(*var, SIZE_MAX);
        // The order matters: std::get throws on the wrong alternative, so the error must be ruled
        // out before the number is compared with 0.
        if (std::holds_alternative<NumberError>(parsed) || std::get<std::uint64_t>(parsed) == 0)
            return Fatal{std::string(test_threads_var) + " is `" + *var +
                         "`, should be a positive integer."};
        return static_cast<std::size_t>(std::get<std::uint64_t>(parsed));
    }
    return available.value_or(1);
}

bool use_color(const RunOptions& options, bool stdout_is_terminal) {
    switch (options.color) {
    case ColorChoice::always: return true;
    case ColorChoice::never: return false;
    case ColorChoice::auto_: break;
    }
    // Under auto, colour needs both a terminal and captured output; with capture off it stays
    // plain even on a terminal.
    return !options.nocapture && stdout_is_terminal;
}

} // namespace detail

namespace {

// Carries the variable's name out of an EnvLookup call, whose result can only say present or
// absent. Each public function that passes strict_env on must catch it, as parse_options and
// worker_count do, and turn it into a Fatal.
struct NotUnicode {
    std::string variable;
};

// The environment as the runner reads it: a value that is not valid Unicode
// ends the reading instead of passing for an absent variable.
std::optional<std::string> strict_env(std::string_view name) {
    // Asked before reading, so that a badly encoded value is reported and never handled as text or
    // as missing.
    if (platform::env_var_not_unicode(name)) throw NotUnicode{std::string(name)};
    return platform::env_var(name);
}

Fatal not_unicode(std::string_view variable) { return Fatal{std::string(variable) + " is not valid Unicode"}; }

} // namespace

// For a caller that wants to test one variable itself: the problem comes back as a value, with no
// exception to catch.
std::optional<Fatal> check_unicode(std::string_view variable) {
    if (platform::env_var_not_unicode(variable)) return not_unicode(variable);
    return std::nullopt;
}

ParseOutcome parse_options(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    try {
        // Only variables the parser really reads can fail here, so a badly encoded one that the
        // given options make irrelevant goes unnoticed.
        outcome = detail::parse_options(args, strict_env);
    } catch (const NotUnicode& bad) {
        return not_unicode(bad.variable);
    }
    // The last check: everything else passed, so the run goes on after the warning.
    if (const auto* options = std::get_if<RunOptions>(&outcome); options && options->logfile)
        (void)platform::write_all(platform::Stream::err, "warning: `--logfile` is deprecated");
    return outcome;
}

std::string help_text(const std::string& program) {
    std::string text = "Usage: " + program + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    for (const OptSpec& option : options_table) {
        // Hidden options are left out of the help but remain accepted on the command line.
        if (option.hidden) continue;
        std::string entry = "    ";
        if (option.short_name != 0) {
            entry += '-';
            entry += option.short_name;
            entry += option.long_name.empty() ? " " : ", ";
        } else {
            // Four spaces take the place of "-h, ", so long names line up whether or not there is
            // a short one.
            entry += "    ";
        }
        if (!option.long_name.empty()) {
            entry += "--";
            entry += option.long_name;
            entry += ' ';
        }
        entry += option.hint;
        // Measured with the trailing space. "    -h, --help " is 15 characters and gets 9 spaces
        // of padding, while "        --test-threads n_threads" is 32, so its description starts on
        // the next line.
        const std::size_t width = char_count(entry);
        if (width < description_column) entry.append(description_column - width, ' ');
        else entry += "\n" + std::string(description_column, ' ');
        const std::vector<std::string> rows = detail::fill_description(option.description);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // The first row continues the option's line, already padded to the column; each later
            // one needs its own break and indentation.
            if (r > 0) entry += "\n" + std::string(description_column, ' ');
            entry += rows[r];
        }
        text += entry + "\n";
    }
    text += closing_text;
    return text;
}

std::variant<std::size_t, Fatal> worker_count(const RunOptions& options) {
    try {
        // The platform's count is always fetched, even if the option or the variable then decides.
        return detail::worker_count(options, strict_env, platform::available_parallelism());
    } catch (const NotUnicode& bad) {
        return not_unicode(bad.variable);
    }
}

// The `false` passed in the early return cannot affect the result: always and never are settled
// before the terminal is considered, and with capture off auto gives no colour either way.
bool use_color(const RunOptions& options) {
    // Ask the console only when the answer matters.
    if (options.color != ColorChoice::auto_ || options.nocapture)
        return detail::use_color(options, false);
    return detail::use_color(options, platform::is_terminal(platform::Stream::out));
}

} // namespace runner
