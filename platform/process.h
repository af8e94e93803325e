#pragma once
// Running a child process to completion: program and separate arguments (no
// shell), the inherited environment with overrides, an optional working
// directory, all three standard streams piped. Standard input is closed at
// once; both output pipes are drained concurrently to their end; waiting has
// no time limit.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct Command {
    std::string program;                                           // UTF-8 path or bare name (looked up on PATH)
    std::vector<std::string> args;                                 // not including the program
    std::vector<std::pair<std::string, std::string>> env_overrides; // set over the inherited environment, in order
    std::optional<std::string> working_dir;                        // the child's only; never the caller's
};

struct ExitStatus {
    // The exit code when the status has one. On Windows every status has one
    // (the 32-bit code read as signed); on POSIX a process ended by a signal has none.
    std::optional<std::int32_t> code;
    int signal = 0; // POSIX: the terminating signal, else 0
};

struct ProcessOutput {
    ExitStatus status;
    std::string out; // every byte written to standard output
    std::string err; // every byte written to standard error
};

// Runs the command to completion. Throws platform::Error when the program
// cannot be started or waiting for it fails. A failed read of an output pipe
// leaves that stream empty and is not reported.
ProcessOutput run_process(const Command& command);

// Ends the whole process tree of every child that run_process is running,
// race-free against spawns, from any ordinary thread (not a signal handler).
void end_running_processes() noexcept;

} // namespace platform
