// quorl: runs and inspects live agents and their saved psyche contexts.
// Only the `live` command is provided. Usage errors exit with 2, like the
// argument parsers of other command-line tools; a refused request exits 1.
#include "commands.h"
#include "console.h"
#include "store.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// One row of the table behind both lookup and help. Operands that are not empty start with a
// space, because the usage line joins them straight to the name.
struct Subcommand {
    const char* name;
    const char* operands; // as shown in the usage line
    const char* about;
};

// A new row also needs a branch in run_subcommand, where a name that matches nothing ends up at
// fork. Names may have at most 17 characters, the width of the help column.
constexpr Subcommand subcommands[] = {
    {"list", "", "List the live agents (JSON array of ids on stdout)"},
    {"list-psyches", "", "List the agents with a saved psyche context (JSON array of ids)"},
    {"pulse-wait", " <SECONDS>", "Wait one pulse period of at least 60 seconds"},
    {"psyche-download", " <ID>", "Print the saved psyche context of an agent"},
    {"clear-psyche", " <ID>", "Remove the saved psyche context of an agent"},
    {"context-save", " <ID> <SUMMARY>", "Save a context summary for an agent"},
    {"fork", " <SRC> <NEW>", "Start a new agent from the saved context of another"},
    {"pick-spec", " [--resolve <ID>]", "Decide how an agent is chosen here (JSON on stdout)"},
};

// Gives null for an unknown name. "help" is not in the table, so run_live has to handle it before
// looking here.
const Subcommand* find_subcommand(const std::string& name) {
    for (const Subcommand& sub : subcommands) {
        if (name == sub.name) return &sub;
    }
    return nullptr;
}

const char* const try_help = "\n\nFor more information, try '--help'.\n";

std::string tool_help() {
    return "Runs and inspects live agents\n\nUsage: quorl <COMMAND>\n\nCommands:\n"
           "  live  Live agents and their psyche contexts\n\nOptions:\n  -h, --help     Print help\n"
           "  -V, --version  Print version\n";
}

// Says which tool recorded golden files (scripts/record-golden.sh shows it).
const char* const version_line = "quorl 0.0.0 (golden_live stand-in)\n";

std::string live_help() {
    std::string text = "Live agents and their psyche contexts\n\nUsage: quorl live <COMMAND>\n\nCommands:\n";
    for (const Subcommand& sub : subcommands) {
        const std::string name = sub.name;
        // Pads the name to 17 characters: "list" gets 13 spaces and "psyche-download" 2. The count
        // is unsigned, so a longer name would wrap round to a huge one.
        text += "  " + name + std::string(17 - name.size(), ' ') + sub.about + "\n";
    }
    text += "  help             Print this message or the help of the given subcommand\n";
    text += "\nOptions:\n  -h, --help  Print help\n";
    return text;
}

std::string usage_line(const Subcommand& sub) {
    return std::string("Usage: quorl live ") + sub.name + sub.operands;
}

std::string sub_help(const Subcommand& sub) {
    return std::string(sub.about) + "\n\n" + usage_line(sub) + "\n\nOptions:\n  -h, --help  Print help\n";
}

// Returns the exit status as well, so that callers can report and leave in one statement.
int usage_error(const std::string& message, const std::string& usage) {
    quorl::err("error: " + message + "\n\n" + usage + try_help);
    return 2;
}

bool is_help(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// Exactly the named operands; "--" ends the options, so an operand may look like one.
std::optional<int> take_operands(const Subcommand& sub, const Args& args,
                                 const std::vector<const char*>& names, Args& operands) {
    // Only the first "--" is dropped; a second one is an operand like any other.
    bool options_done = false;
    for (const std::string& arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && is_help(arg)) {
            // Arguments are taken in order, so help wins over operands that are still missing, but
            // not over a surplus argument that came before it.
            quorl::out(sub_help(sub));
            return 0;
        } else if (operands.size() == names.size()) {
            return usage_error("unexpected argument '" + arg + "' found", usage_line(sub));
        } else {
            // An unknown option lands here too while there is room: "psyche-download -x" takes
            // "-x" as the id, which the id check then refuses with status 1.
            operands.push_back(arg);
        }
    }
    // Lists only what is still lacking: "fork a" reports just <NEW>.
    if (operands.size() < names.size()) {
        std::string missing;
        for (std::size_t i = operands.size(); i < names.size(); ++i) {
            missing += std::string("\n  ") + names[i];
        }
        return usage_error("the following required arguments were not provided:" + missing,
                           usage_line(sub));
    }
    // No status means the command should go on, whereas 0 means that help was printed and the work
    // is done.
    return std::nullopt;
}

// A period in whole seconds, as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_seconds(const std::string& text, std::string& problem) {
    if (text.empty()) {
        problem = "cannot parse integer from empty string";
        return std::nullopt;
    }
    // Held in 64 bits and checked after each digit. The value is at most 4294967295 before a step,
    // so multiplying by ten cannot overflow; 4294967296 is refused at its last digit. Leading
    // zeros are accepted and signs are not.
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            problem = "invalid digit found in string";
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) {
            problem = "number too large to fit in target type";
            return std::nullopt;
        }
    }
    // Zero is a valid number here; the lower limit of 60 is applied by pulse_wait, which fails
    // with status 1 instead of 2.
    return static_cast<std::uint32_t>(value);
}

// Has its own loop because it takes an option with a value, which take_operands does not know.
int run_pick_spec(const Subcommand& sub, const Args& args) {
    std::optional<std::string> resolve;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (is_help(arg)) {
            quorl::out(sub_help(sub));
            return 0;
        }
        std::optional<std::string> value;
        if (arg == "--resolve") {
            if (i + 1 == args.size()) {
                return usage_error("a value is required for '--resolve <ID>' but none was supplied",
                                   usage_line(sub));
            }
            // The next word is the value whatever it looks like, so "--resolve --help" asks for an
            // agent named "--help" and prints no help.
            value = args[++i];
        } else if (arg.rfind("--resolve=", 0) == 0) {
            // Skips the ten characters of "--resolve=". With nothing after them the value is an
            // empty string, which still counts as given.
            value = arg.substr(10);
        } else {
            return usage_error("unexpected argument '" + arg + "' found", usage_line(sub));
        }
        // Both spellings meet here, so mixing them does not get round the limit of one.
        if (resolve) {
            return usage_error("the argument '--resolve <ID>' cannot be used multiple times",
                               usage_line(sub));
        }
        resolve = std::move(value);
    }
    return quorl::pick_spec(resolve);
}

int run_subcommand(const Subcommand& sub, const Args& args) {
    const std::string name = sub.name;
    if (name == "pick-spec") return run_pick_spec(sub, args);

    Args operands;
    // Stays empty for the two list commands, so that any operand to them is refused as unexpected.
    std::vector<const char*> names;
    if (name == "pulse-wait") names = {"<SECONDS>"};
    if (name == "psyche-download" || name == "clear-psyche") names = {"<ID>"};
    if (name == "context-save") names = {"<ID>", "<SUMMARY>"};
    if (name == "fork") names = {"<SRC>", "<NEW>"};
    // From here on operands holds exactly as many entries as names, which makes the indexing below
    // valid.
    if (const auto status = take_operands(sub, args, names, operands)) return *status;

    if (name == "list") return quorl::list_live();
    if (name == "list-psyches") return quorl::list_psyches();
    if (name == "pulse-wait") {
        std::string problem;
        const auto seconds = parse_seconds(operands[0], problem);
        if (!seconds) {
            return usage_error("invalid value '" + operands[0] + "' for '<SECONDS>': " + problem,
                               usage_line(sub));
        }
        return quorl::pulse_wait(*seconds);
    }
    if (name == "psyche-download") return quorl::psyche_download(operands[0]);
    if (name == "clear-psyche") return quorl::clear_psyche(operands[0]);
    if (name == "context-save") return quorl::context_save(operands[0], operands[1]);
    // The only name left, given that sub came from the table.
    return quorl::fork(operands[0], operands[1]);
}

int run_live(const Args& args) {
    if (args.empty()) {
        // A missing command is a usage error, so the help goes to standard error with status 2;
        // when asked for, the same text goes to standard output with 0.
        quorl::err(live_help());
        return 2;
    }
    const std::string& word = args[0];
    if (is_help(word)) {
        quorl::out(live_help());
        return 0;
    }
    if (word == "help") {
        if (args.size() == 1) {
            quorl::out(live_help());
            return 0;
        }
        // Words after the subcommand are ignored. "live help help" is reported as unrecognized, as
        // the table has no such row.
        if (const Subcommand* sub = find_subcommand(args[1])) {
            quorl::out(sub_help(*sub));
            return 0;
        }
        return usage_error("unrecognized subcommand '" + args[1] + "'", "Usage: quorl live <COMMAND>");
    }
    const Subcommand* sub = find_subcommand(word);
    if (sub == nullptr) {
        return usage_error("unrecognized subcommand '" + word + "'", "Usage: quorl live <COMMAND>");
    }
    return run_subcommand(*sub, Args(args.begin() + 1, args.end()));
}

int run(const Args& args) {
    if (args.empty()) {
        quorl::err(tool_help());
        return 2;
    }
    // Only the first argument is examined, so anything after a help or version option is ignored.
    if (is_help(args[0])) {
        quorl::out(tool_help());
        return 0;
    }
    if (args[0] == "-V" || args[0] == "--version") {
        quorl::out(version_line);
        return 0;
    }
    if (args[0] != "live") {
        return usage_error("unrecognized subcommand '" + args[0] + "'", "Usage: quorl <COMMAND>");
    }
    return run_live(Args(args.begin() + 1, args.end()));
}

} // namespace

int main(int argc, char** argv) {
    // Must come before anything is printed, so that no output passes through text mode.
    quorl::binary_stdio();
    int status;
    try {
        // Skips the program name. With argc at 0 there is none, and skipping it anyway would put
        // the start of the range past its end.
        status = run(Args(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const std::exception& error) {
        // A store that cannot be read or written.
        quorl::err(std::string("error: ") + error.what() + "\n");
        status = 1;
    }
    // Output is buffered, so a failed write, as on a full disk, may show only at this flush. It
    // turns success into 1 but leaves an earlier failure status as it is.
    if (!quorl::finish_output() && status == 0) status = 1;
    return status;
}
