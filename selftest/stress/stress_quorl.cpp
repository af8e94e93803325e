// A stand-in for the tool that misbehaves on purpose, then (in most modes)
// does the real stand-in's work: it runs the real `quorl` with the same
// arguments and environment and passes on its output and exit code. The
// mode comes from STRESS_MODE:
//
//   flood    writes STRESS_FLOOD_BYTES (256 MiB by default) of numbered lines
//            to standard error before anything else.
//   barrier  records its start in a file of its own under STRESS_LOG_DIR,
//            sleeps a second and then until STRESS_EXPECT runs have recorded
//            their start (30 seconds at most), and records its end.
//   orphan   leaves a grandchild behind that keeps standard output and error
//            open, does the real stand-in's work and ends; once the tool has
//            said it ends, the grandchild writes a line to standard error and
//            holds the streams a second more.
//   slow     for `live pulse-wait 10` only: sleeps 62 seconds first.
//
// With STRESS_DROP_STDERR set, the real tool's standard error is not passed
// on, so a case that looks for a phrase there fails and shows the stream.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/process.h"
#include "selftest/stress/flood.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string env_or(std::string_view name, std::string fallback) {
    auto value = platform::env_var(name);
    return value ? *value : fallback;
}

void write_err(std::string_view bytes) { (void)platform::write_all(platform::Stream::err, bytes); }

// Runs the real stand-in and passes on what it did; returns its exit code.
int act_as_real_tool(const std::vector<std::string>& args) {
    platform::Command command;
    command.program = REAL_QUORL;
    command.args = args;
    const platform::ProcessOutput output = platform::run_process(command);
    (void)platform::write_all(platform::Stream::out, output.out);
    if (!platform::env_var("STRESS_DROP_STDERR")) write_err(output.err);
    return output.status.code.value_or(1);
}

void flood() {
    const std::size_t bytes = std::stoull(env_or("STRESS_FLOOD_BYTES", std::to_string(256u << 20)));
    constexpr std::size_t lines_per_chunk = 16384; // 1 MiB
    const std::size_t lines = bytes / stress::flood_line_size;
    std::string chunk;
    for (std::size_t first = 0; first < lines; first += lines_per_chunk) {
        chunk.clear();
        stress::append_flood_lines(chunk, first, std::min(lines_per_chunk, lines - first));
        write_err(chunk);
    }
}

long long stamp() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::size_t started_runs(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".run") ++count;
    return count;
}

// Each run writes its own file: appends from many processes to one file are
// not atomic everywhere.
fs::path record_start() {
    const fs::path dir = env_or("STRESS_LOG_DIR", ".");
    std::random_device random;
    const fs::path file = dir / (std::to_string(random()) + "-" + std::to_string(random()) + ".run");
    const fs::path temporary = fs::path(file).replace_extension(".new");
    {
        std::ofstream out(temporary, std::ios::binary);
        out << "start " << stamp() << "\n";
    }
    // Renamed only once written, so whoever counts the starts can read them.
    fs::rename(temporary, file);
    return file;
}

void barrier(const fs::path& own_file) {
    const std::size_t expect = std::stoul(env_or("STRESS_EXPECT", "1"));
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    while (started_runs(own_file.parent_path()) < expect &&
           std::chrono::steady_clock::now() - begin < 30s)
        std::this_thread::sleep_for(10ms);
}

void record_end(const fs::path& own_file) {
    std::ofstream out(own_file, std::ios::binary | std::ios::app);
    out << "end " << stamp() << "\n";
}

// The grandchild announces itself with a file in the sandbox home, so the
// tool knows it holds the pipes before the tool ends; the tool announces its
// end the same way, so the grandchild's late line follows the tool's last
// output at once, well within the suite's grace, however loaded the machine.
fs::path grandchild_marker() { return fs::path(env_or("HOME", ".")) / "grandchild-started"; }
fs::path tool_end_marker() { return fs::path(env_or("HOME", ".")) / "tool-ending"; }

// Waits for the file, 30 seconds at most.
void wait_for_file(const fs::path& file) {
    const auto begin = std::chrono::steady_clock::now();
    while (!fs::exists(file) && std::chrono::steady_clock::now() - begin < 30s)
        std::this_thread::sleep_for(10ms);
}

// The grandchild inherits standard output and error through the shell that
// std::system starts. That call waits for it, so it is made on a thread of
// its own; the tool ends once the grandchild has announced itself, leaving
// the shell and the grandchild behind.
void leave_grandchild(const std::string& self) {
#ifdef _WIN32
    const std::string line = "\"" + self + "\" --linger";
#else
    std::string line = "'";
    for (char c : self) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "' --linger </dev/null";
#endif
    std::thread([line] { (void)std::system(line.c_str()); }).detach();
    wait_for_file(grandchild_marker());
}

void linger() {
    std::ofstream(grandchild_marker()) << "started\n";
    wait_for_file(tool_end_marker());
    write_err("grandchild: still holding the pipes\n");
    std::this_thread::sleep_for(1s);
}

} // namespace

int main(int argc, char** argv) {
    platform::init_process();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--linger") {
        linger();
        return 0;
    }
    const std::string mode = env_or("STRESS_MODE", "");
    if (mode == "flood") {
        flood();
        return act_as_real_tool(args);
    }
    if (mode == "barrier") {
        const fs::path own = record_start();
        barrier(own);
        const int code = act_as_real_tool(args);
        record_end(own);
        return code;
    }
    if (mode == "orphan") {
        write_err("tool: before the grandchild\n");
        leave_grandchild(argv[0]);
        write_err("tool: after the grandchild\n");
        const int code = act_as_real_tool(args);
        std::ofstream(tool_end_marker()) << "ending\n";
        return code;
    }
    if (mode == "slow") {
        if (args == std::vector<std::string>{"live", "pulse-wait", "10"}) std::this_thread::sleep_for(62s);
        return act_as_real_tool(args);
    }
    write_err("stress_quorl: unknown STRESS_MODE '" + mode + "'\n");
    return 3;
}
