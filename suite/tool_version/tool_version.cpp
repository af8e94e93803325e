// Prints the first line of `TOOL --version` and exits 0; when there is none,
// prints why (`--version` exited 2, did not end within 10 s, printed nothing)
// and exits 1. The scripts name the tool they test with it.
//
// Usage: golden_tool_version TOOL
//
// The tool runs as a case's tool does: in a throw-away home (HOME,
// USERPROFILE, VESK_HOME and the working directory), owning its whole process
// tree, which ends with the run; so a daemon it starts, or a child holding its
// output, cannot outlive the question; confined to that home as the cases'
// tools are when GOLDEN_CONFINE says so. At most 4 KiB of its output is
// read, and it gets ten seconds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "suite/confined_run.h"
#include "suite/settings.h"

namespace {

constexpr std::uint64_t version_bytes = 4096;
constexpr auto version_time = std::chrono::seconds(10);
// Set when an interrupt stops the question (after stop_cause): no answer is
// given, the home goes as run returns, and the process ends by the interrupt.
platform::Interrupt stop_cause;
std::atomic<bool> stopping{false};

int say(const std::string& line, int status) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return status;
}

int run(const std::string& tool) {
    platform::TempDir home = platform::TempDir::create();
    const std::string dir = platform::path_to_utf8(home.path());
    platform::Command command;
    command.program = tool;
    command.args = {"--version"};
    command.env_overrides = {{"HOME", dir}, {"USERPROFILE", dir},
                             {"VESK_HOME", platform::path_to_utf8(home.path() / ".vesk")}};
    command.working_dir = dir;
    // A bad value stops the suite before any case; the question is not asked.
    const auto confine = suite::parse_confine(platform::env_var(suite::confine_var));
    if (const auto* bad = std::get_if<suite::BadSetting>(&confine))
        return say("`--version` could not be run: " + bad->message, 1);
    const std::optional<platform::TempDir> run_tmp = suite::confine_to_home(command);
    platform::RunLimits limits;
    limits.timeout = version_time;
    limits.output_limit = version_bytes;
    const platform::ProcessOutput result = platform::run_process(command, limits);
    if (stopping.load()) return 1;

    if (result.stopped == platform::Stopped::timeout) return say("`--version` did not end within 10 s", 1);
    if (result.stopped == platform::Stopped::no) {
        if (result.status.signal != 0)
            return say("`--version` was killed by signal " + std::to_string(result.status.signal), 1);
        if (result.status.code && *result.status.code != 0)
            return say("`--version` exited " + std::to_string(*result.status.code), 1);
    }
    // Only the first line is wanted; a tool that floods is stopped at the
    // limit, and its first line is still what it said first.
    const std::string& out = result.out;
    const std::size_t end = out.find('\n');
    std::string line = out.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return say("`--version` printed nothing", 1);
    if (end == std::string::npos && result.stopped == platform::Stopped::output_limit)
        line += " ... (cut: no line end in the first " + std::to_string(version_bytes) + " bytes)";
    return say(line, 0);
}

} // namespace

int main(int argc, char** argv) {
    platform::init_process();
    // Stopped (a cancelled CI job), it ends the tool's tree, and the home
    // goes before the process ends, so that nothing of the question outlives it.
    platform::watch_interrupts(
        [](platform::Interrupt interrupt) {
            stop_cause = interrupt;
            stopping.store(true);
            platform::end_running_processes();
        },
        [](platform::Interrupt) {});
    if (argc != 2) return say("usage: golden_tool_version TOOL", 2);
#ifdef _WIN32
    // argv is in the ANSI code page there: the path as UTF-8 instead.
    (void)argv;
    const auto args = platform::process_args();
    if (args.size() != 2 || !args[1]) return say("`--version` could not be run: the path is not valid Unicode", 1);
    const std::string tool = *args[1];
#else
    // A path is any bytes here, as the suite takes QUORL_BINARY.
    const std::string tool = argv[1];
#endif
    int status = 1;
    try {
        status = run(tool);
    } catch (const std::exception& error) {
        if (!stopping.load()) status = say(std::string("`--version` could not be run: ") + error.what(), 1);
    }
    // The home is gone: its owner record goes too.
    platform::close_owner_records();
    if (stopping.load()) platform::exit_interrupted(stop_cause);
    return status;
}
