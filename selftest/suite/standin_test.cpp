// The built stand-in tool, run the way the suite runs it: a fresh home, HOME,
// USERPROFILE and VESK_HOME pointing into it, and the whole of its output
// compared with what the tool's contract and its own choices give.
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "suite/fixtures/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Paths relative to the home; "{home}" in values stands for its path.
using Files = std::vector<std::pair<std::string, std::string>>;
using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>; // nullopt: absent

// One row of the table: what is put into the home, how the tool is called, and what it must leave
// behind. The rows are filled in by position, so a new field in the middle shifts the values of
// every row.
struct ToolRun {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique there and use only letters, digits and underscores.
    std::string name;
    std::vector<std::string> args; // after "live"
    // Missing parent folders are made for each path, which is how a row gets a folder:
    // ".vesk/live/dir.json/x" makes dir.json a directory, and the listing must not take it for an
    // agent.
    Files seed;
    std::string cwd;                                      // relative to the home, "" for the home
    // An empty value stands for a variable that should not count: with VESK_HOME empty the tool
    // falls back to HOME, and with both empty to USERPROFILE.
    std::vector<std::pair<std::string, std::string>> env; // over the defaults below
    // The rows keep to one scheme: 2 for a command line that cannot be understood, 1 for a request
    // that is refused or finds nothing, 0 for success. An invalid or unknown id given to --resolve
    // still exits with 0, since the answer is then a JSON document with an "error" field.
    int exit_code;
    std::string out;
    // Notices for people go here, so that standard output stays parseable: an empty listing prints
    // [] there and "No live agents." on this stream.
    std::string err;
    // Only the paths named are looked at, so a stray file elsewhere goes unnoticed. Rows for
    // refused commands therefore name the file that must not appear, such as ghost-new.md after a
    // failed fork.
    Expected files_after;
};

// The search goes on after the inserted path, not inside it, so a home whose own path contained
// the marker could not make the loop run for ever. The 6 is the length of "{home}". With a home of
// /tmp/a, "{home}/h" becomes /tmp/a/h.
std::string replace_home(std::string text, const std::string& home) {
    for (auto at = text.find("{home}"); at != std::string::npos; at = text.find("{home}", at + home.size())) {
        text.replace(at, 6, home);
    }
    return text;
}

// Holds no state: everything a case needs comes from its row, and the home is made inside the test
// body.
class Standin : public testing::TestWithParam<ToolRun> {};

// Seeds the home, runs the tool once, then compares the exit code, both streams and the named
// files. All of these are EXPECT checks, so one failing case shows every difference at once.
TEST_P(Standin, GivesExitCodeAndOutput) {
    const ToolRun& run = GetParam();
    // Made anew for each case, so no case sees files saved by another. It has to stay in scope to
    // the end, because the files are checked after the run.
    const auto home = platform::TempDir::create();
    const std::string home_text = platform::path_to_utf8(home.path());
    for (const auto& [path, content] : run.seed) {
        const fs::path file = home.path() / platform::path_from_utf8(path);
        platform::create_directories(file.parent_path());
        platform::write_file(file, content);
    }
    // Most rows that use "repo" seed nothing in it, so the folder is created here before the tool
    // is started in it. For an empty cwd this is the home, which already exists.
    const fs::path cwd = run.cwd.empty() ? home.path() : home.path() / run.cwd;
    platform::create_directories(cwd);

    // "live" comes first and the row's arguments follow, so a row with no arguments tests a bare
    // "quorl live".
    platform::Command command{QUORL_PATH, {"live"}, {}, platform::path_to_utf8(cwd)};
    command.args.insert(command.args.end(), run.args.begin(), run.args.end());
    // All three variables through which the tool finds its files are pointed into the home. If one
    // were left out, a case that falls back to it could read or change the files of the person
    // running the tests.
    command.env_overrides = {{"HOME", home_text},
                             {"USERPROFILE", home_text},
                             {"VESK_HOME", platform::path_to_utf8(home.path() / ".vesk")}};
    // The row's values are added behind the defaults under the same names and not merged with
    // them. The two rows that move the home rely on the later entry winning.
    for (const auto& [name, value] : run.env) {
        command.env_overrides.emplace_back(name, replace_home(value, home_text));
    }
    const auto output = platform::run_process(command);

    // Both streams are compared whole, so an extra warning or a missing final line break fails the
    // case.
    EXPECT_EQ(output.status.code, run.exit_code);
    EXPECT_EQ(output.out, run.out);
    EXPECT_EQ(output.err, run.err);
    for (const auto& [path, content] : run.files_after) {
        const fs::path file = home.path() / platform::path_from_utf8(path);
        // A value means the file must hold exactly this text; no value means it must not exist. An
        // empty string would still ask for a file, one with nothing in it.
        if (content) {
            EXPECT_EQ(platform::read_file(file), *content) << path;
        } else {
            EXPECT_FALSE(platform::exists(file)) << path;
        }
    }
}

// Starts with line breaks because the usage line before it is written without one; the two
// together leave a blank line between them.
const std::string try_help = "\n\nFor more information, try '--help'.\n";
// Follows the quoted character, inside the same brackets: "contains '.'" + only + ")". An id that
// starts with '-' gets a message without this part, since '-' itself is an allowed character.
const std::string only = "; only letters, digits, '_' and '-' are allowed";
// Relative to the home, and it matches the default VESK_HOME. The rows that move the home put "h/"
// or "u/" in front of it.
const std::string tracked = ".vesk/psyches/tracked/";
// Also relative to the home, but the tool looks in its working directory, so this is found only by
// rows whose cwd is "repo". The same file directly under the home must be ignored, which
// pick_ignores_home_registry checks.
const std::string registry = "repo/.claude/LIVE_AGENT_IDS.json";

// One text for two rows that differ in everything else: asked for with --help it goes to standard
// output with exit code 0, while a missing subcommand sends it to standard error with 2.
const std::string live_help =
    "Live agents and their psyche contexts\n\nUsage: quorl live <COMMAND>\n\nCommands:\n"
    "  list             List the live agents (JSON array of ids on stdout)\n"
    "  list-psyches     List the agents with a saved psyche context (JSON array of ids)\n"
    "  pulse-wait       Wait one pulse period of at least 60 seconds\n"
    "  psyche-download  Print the saved psyche context of an agent\n"
    "  clear-psyche     Remove the saved psyche context of an agent\n"
    "  context-save     Save a context summary for an agent\n"
    "  fork             Start a new agent from the saved context of another\n"
    "  pick-spec        Decide how an agent is chosen here (JSON on stdout)\n"
    "  help             Print this message or the help of the given subcommand\n"
    "\nOptions:\n  -h, --help  Print help\n";

// Joins the three parts of a usage error. For "list more" the message is "unexpected argument
// 'more' found" and the usage is "list", which gives the line "Usage: quorl live list" between
// them and the help hint.
std::string usage_error(const std::string& message, const std::string& usage) {
    return "error: " + message + "\n\nUsage: quorl live " + usage + try_help;
}

// The answer when no agent can be picked: no registry, one that is not valid JSON, or one only
// under the home. It is a single line of JSON, and the order of keys and options counts because
// the comparison is by text.
const std::string prompt_new =
    R"({"kind":"prompt-new","options":[)"
    R"({"label":"repo-bug-handler","description":"Reproduces and fixes bugs reported against this repository"},)"
    R"({"label":"feature-builder","description":"Implements a feature from a short description, with tests"},)"
    R"({"label":"code-reviewer","description":"Reviews pending changes and points out problems before they land"}]})"
    "\n";

// Googletest builds these rows when it registers the tests, before any case runs, so pick_three
// reads the clock then and not at its own start; its expected ages are in whole hours and days.
// Some rows mark an edge: 59 is one below the shortest pulse, and 4294967296 is 2^32, the first
// number too large for 32 unsigned bits. No row asks for an allowed period, which would make the
// test wait at least a minute. Listings must come out sorted, though zed is seeded before amy.
INSTANTIATE_TEST_SUITE_P(
    Live, Standin,
    testing::Values(
        // Listing.
        ToolRun{"list_empty", {"list"}, {}, "", {}, 0, "[]\n", "No live agents.\n", {}},
        ToolRun{"list_live_agents",
            {"list"},
            {{".vesk/live/zed.json", "{}"}, {".vesk/live/amy.json", "{}"},
             {".vesk/live/not.an.id.json", "{}"}, {".vesk/live/notes.txt", ""},
             {".vesk/live/dir.json/x", ""}},
            "", {}, 0, "[\"amy\",\"zed\"]\n", "", {}},
        ToolRun{"list_psyches_empty", {"list-psyches"}, {}, "", {}, 0, "[]\n", "No psyche agents.\n", {}},
        ToolRun{"list_psyches",
            {"list-psyches"},
            {{tracked + "testid.md", "x"}, {tracked + "other.txt", "x"}, {".vesk/live/a.json", "{}"}},
            "", {}, 0, "[\"testid\"]\n", "", {}},
        // The command line.
        ToolRun{"unknown_subcommand", {"foobar"}, {}, "", {}, 2, "",
            "error: unrecognized subcommand 'foobar'\n\nUsage: quorl live <COMMAND>" + try_help, {}},
        ToolRun{"no_subcommand", {}, {}, "", {}, 2, "", live_help, {}},
        ToolRun{"help", {"--help"}, {}, "", {}, 0, live_help, "", {}},
        ToolRun{"help_of_fork", {"help", "fork"}, {}, "", {}, 0,
            "Start a new agent from the saved context of another\n\nUsage: quorl live fork <SRC> <NEW>\n\n"
            "Options:\n  -h, --help  Print help\n",
            "", {}},
        ToolRun{"extra_argument", {"list", "more"}, {}, "", {}, 2, "",
            usage_error("unexpected argument 'more' found", "list"), {}},
        // Pulse periods: below the minimum is refused at once; bad numbers are usage errors.
        ToolRun{"pulse_wait_10", {"pulse-wait", "10"}, {}, "", {}, 1, "",
            "Minimum pulse period is 60 seconds (asked for 10)\n", {}},
        ToolRun{"pulse_wait_59", {"pulse-wait", "59"}, {}, "", {}, 1, "",
            "Minimum pulse period is 60 seconds (asked for 59)\n", {}},
        ToolRun{"pulse_wait_word", {"pulse-wait", "abc"}, {}, "", {}, 2, "",
            usage_error("invalid value 'abc' for '<SECONDS>': invalid digit found in string",
                        "pulse-wait <SECONDS>"),
            {}},
        ToolRun{"pulse_wait_negative", {"pulse-wait", "--", "-5"}, {}, "", {}, 2, "",
            usage_error("invalid value '-5' for '<SECONDS>': invalid digit found in string",
                        "pulse-wait <SECONDS>"),
            {}},
        ToolRun{"pulse_wait_too_large", {"pulse-wait", "4294967296"}, {}, "", {}, 2, "",
            usage_error("invalid value '4294967296' for '<SECONDS>': number too large to fit in target type",
                        "pulse-wait <SECONDS>"),
            {}},
        ToolRun{"pulse_wait_missing", {"pulse-wait"}, {}, "", {}, 2, "",
            usage_error("the following required arguments were not provided:\n  <SECONDS>",
                        "pulse-wait <SECONDS>"),
            {}},
        // Downloading and clearing contexts.
        ToolRun{"download_none", {"psyche-download", "testid"}, {}, "", {}, 1, "", "NO-CONTEXT:testid\n", {}},
        ToolRun{"download_exists", {"psyche-download", "testid"}, {{tracked + "testid.md", "test context"}},
            "", {}, 0, "test context", "", {}},
        ToolRun{"download_invalid_id", {"psyche-download", "../testid"}, {{tracked + "testid.md", "x"}}, "",
            {}, 1, "", "INVALID_ID: not a valid agent id (contains '.'" + only + ")\n", {}},
        ToolRun{"clear_none", {"clear-psyche", "testid"}, {}, "", {}, 0, "",
            "No context stored for testid; nothing to clear.\n", {}},
        ToolRun{"clear_exists",
            {"clear-psyche", "testid"},
            {{tracked + "testid.md", "x"}, {tracked + "other.md", "y"}},
            "", {}, 0, "Cleared the context of testid.\n", "",
            {{tracked + "testid.md", std::nullopt}, {tracked + "other.md", "y"}}},
        // Saving contexts.
        ToolRun{"save", {"context-save", "testid", "inline-summary"}, {}, "", {}, 0,
            "Saved the context of testid.\n", "", {{tracked + "testid.md", "inline-summary\n"}}},
        ToolRun{"save_replaces", {"context-save", "testid", "new"}, {{tracked + "testid.md", "old text"}}, "",
            {}, 0, "Saved the context of testid.\n", "", {{tracked + "testid.md", "new\n"}}},
        ToolRun{"save_under_home_without_vesk_home", {"context-save", "testid", "s"}, {}, "",
            {{"VESK_HOME", ""}, {"HOME", "{home}/h"}}, 0, "Saved the context of testid.\n", "",
            {{"h/" + tracked + "testid.md", "s\n"}, {tracked + "testid.md", std::nullopt}}},
        ToolRun{"save_under_userprofile", {"context-save", "testid", "s"}, {}, "",
            {{"VESK_HOME", ""}, {"HOME", ""}, {"USERPROFILE", "{home}/u"}}, 0,
            "Saved the context of testid.\n", "", {{"u/" + tracked + "testid.md", "s\n"}}},
        ToolRun{"save_missing_summary", {"context-save", "testid"}, {}, "", {}, 2, "",
            usage_error("the following required arguments were not provided:\n  <SUMMARY>",
                        "context-save <ID> <SUMMARY>"),
            {{".vesk", std::nullopt}}},
        // Forks.
        ToolRun{"fork_no_context", {"fork", "ghost-src", "ghost-new"}, {}, "repo", {}, 1, "",
            "NO_CONTEXT:ghost-src\n", {{tracked + "ghost-new.md", std::nullopt}}},
        ToolRun{"fork_invalid_src", {"fork", "../etc/passwd", "safe-new"}, {}, "repo", {}, 1, "",
            "INVALID_SRC: not a valid agent id (contains '.'" + only + ")\n", {}},
        ToolRun{"fork_invalid_new", {"fork", "src", "-new"}, {{tracked + "src.md", "c"}}, "repo", {}, 1, "",
            "INVALID_NEW: not a valid agent id (starts with '-')\n", {{tracked + "-new.md", std::nullopt}}},
        ToolRun{"fork_copies", {"fork", "src", "new"}, {{tracked + "src.md", "saved\ncontext"}}, "repo", {}, 0,
            "Forked src into new.\n", "",
            {{tracked + "src.md", "saved\ncontext"}, {tracked + "new.md", "saved\ncontext"}}},
        ToolRun{"fork_keeps_existing", {"fork", "src", "new"},
            {{tracked + "src.md", "a"}, {tracked + "new.md", "b"}}, "repo", {}, 1, "", "ALREADY_EXISTS:new\n",
            {{tracked + "new.md", "b"}}},
        // Selection documents, read from the working directory's registry.
        ToolRun{"pick_zero", {"pick-spec"}, {}, "repo", {}, 0, prompt_new, "", {}},
        ToolRun{"pick_one", {"pick-spec"}, {{registry, std::string(suite::one_agent_registry_text())}}, "repo",
            {}, 0, "{\"kind\":\"auto\",\"id\":\"doyle\"}\n", "", {}},
        ToolRun{"pick_three",
            {"pick-spec"},
            {{registry, suite::three_agent_registry_text(std::chrono::system_clock::now())}},
            "repo", {}, 0,
            R"({"kind":"pick","options":[)"
            R"({"label":"doyle","description":"last active 3 hours ago"},)"
            R"({"label":"todlando","description":"last active 1 day ago"},)"
            R"({"label":"deployah","description":"last active 5 days ago"}]})"
            "\n",
            "", {}},
        ToolRun{"pick_ignores_home_registry", {"pick-spec"},
            {{".claude/LIVE_AGENT_IDS.json", std::string(suite::one_agent_registry_text())}}, "repo", {}, 0,
            prompt_new, "", {}},
        ToolRun{"pick_damaged_registry", {"pick-spec"}, {{registry, "{\"version\":2,"}}, "repo", {}, 0, prompt_new,
            "warning: the agent registry is not valid JSON; ignoring it\n", {}},
        ToolRun{"resolve_invalid", {"pick-spec", "--resolve", "../etc/passwd"}, {}, "repo", {}, 0,
            R"({"kind":"resolve","error":"invalid agent id: contains '.')" + only + "\"}\n", "", {}},
        ToolRun{"resolve_known", {"pick-spec", "--resolve=doyle"},
            {{registry, std::string(suite::one_agent_registry_text())}}, "repo", {}, 0,
            "{\"kind\":\"resolve\",\"id\":\"doyle\"}\n", "", {}},
        ToolRun{"resolve_unknown", {"pick-spec", "--resolve", "ghost"}, {}, "repo", {}, 0,
            "{\"kind\":\"resolve\",\"error\":\"unknown agent: ghost\"}\n", "", {}},
        ToolRun{"resolve_without_value", {"pick-spec", "--resolve"}, {}, "repo", {}, 2, "",
            usage_error("a value is required for '--resolve <ID>' but none was supplied",
                        "pick-spec [--resolve <ID>]"),
            {}}),
    [](const testing::TestParamInfo<ToolRun>& info) { return info.param.name; });

// Before "live": the version line that scripts/record-golden.sh shows, and the help.
TEST(StandinTopLevel, VersionAndHelp) {
    // This is the help one level above live_help, and it names "live" as the only command.
    const std::string help = "Runs and inspects live agents\n\nUsage: quorl <COMMAND>\n\nCommands:\n"
                             "  live  Live agents and their psyche contexts\n\nOptions:\n"
                             "  -h, --help     Print help\n  -V, --version  Print version\n";
    // The short and the long version flag must give the same line.
    const std::pair<std::string, std::string> rows[] = {
        {"--version", "quorl 0.0.0 (golden_live stand-in)\n"},
        {"-V", "quorl 0.0.0 (golden_live stand-in)\n"},
        {"--help", help},
    };
    for (const auto& [arg, out] : rows) {
        // No home and no working directory are set up, unlike in the table above, so these flags
        // are run with the test's own environment.
        const platform::ProcessOutput result = platform::run_process({QUORL_PATH, {arg}, {}, std::nullopt});
        EXPECT_EQ(result.out, out) << arg;
        // The text was asked for, so it belongs on standard output and nothing may appear here.
        EXPECT_EQ(result.err, "") << arg;
        EXPECT_EQ(result.status.code, 0) << arg;
    }
}

} // namespace
