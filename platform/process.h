#pragma once
// Running a child process to completion: program and separate arguments (no
// shell), the inherited environment with overrides, an optional working
// directory, all three standard streams piped. Standard input is closed at
// once; both output pipes are drained concurrently to their end; waiting has
// no time limit unless the caller sets one.
//
// Each child owns its process tree: on Linux it runs under a keeper (a
// process of the suite's that is its child subreaper), or, with keepers off,
// in a process group of its own; on Windows in a job object of its own that
// ends with the suite. Ending a run ends that whole tree, and no wait is
// without a deadline once a run is being ended. A run ends with its child:
// once the child itself has exited, what it left behind gets a second at
// most to close the output pipes, and is then ended (under a keeper).
#include <chrono>
#include <cstddef>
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
    // When not empty, the child and everything it starts may write only
    // beneath these folders and to the usual device files, where the system
    // can confine writes (see confinement_limit()); elsewhere it is ignored.
    std::vector<std::string> write_roots = {};
    // With write_roots: whether the child may use the network (else only
    // unix sockets, where the system can refuse the rest).
    bool allow_network = false;
};

struct ExitStatus {
    // The exit code when the status has one. On Windows every status has one
    // (the 32-bit code read as signed); on Linux a process ended by a signal has none.
    std::optional<std::int32_t> code;
    int signal = 0; // Linux: the terminating signal, else 0
};

// Limits of one run; none by default.
struct RunLimits {
    // From the start to the end of reading the output and waiting.
    std::optional<std::chrono::nanoseconds> timeout;
    // Bytes per output stream; a child that writes more is stopped.
    std::optional<std::uint64_t> output_limit;
};

enum class OutputStream { out, err };

// Why a run did not end by itself.
enum class Stopped {
    no,           // the child ended by itself
    timeout,      // it ran longer than the timeout
    output_limit, // it wrote more than the output limit to one stream
    ended,        // end_running_processes() ended it
};

// What a tool did to the keeper that supervises its run.
enum class Supervision {
    intact,  // nothing
    stopped, // it stopped the keeper (SIGSTOP and the like); the keeper was continued or killed
    killed,  // the keeper was killed
    unanswering,  // the keeper stopped answering, not stopped, and was killed
    failed,       // the keeper ended by itself, or sent what no keeper sends (its own fault)
    failed_early, // the keeper ended by itself before the tool started: no tool ran
};

struct ProcessOutput {
    ExitStatus status;
    std::string out; // every byte written to standard output (at most the limit)
    std::string err; // every byte written to standard error (at most the limit)
    Stopped stopped = Stopped::no;
    OutputStream over_limit = OutputStream::out; // the stream that went over, for output_limit
    // Processes the tool started that were still running when its run ended
    // and were ended with it (Linux and Windows; elsewhere always 0).
    std::size_t leftovers = 0;
    // Those processes named, "NAME (pid N), ..." (Linux, under a keeper;
    // elsewhere empty).
    std::string leftover_names;
    // What the tool did to the process that supervises it (Linux).
    Supervision supervision = Supervision::intact;
    // Whether `status` is the tool's own; not when its supervisor was lost
    // before the tool's end could be seen.
    bool status_known = true;
    // Processes of the run's tree still there when the suite gave up ending
    // them; empty when the whole tree was ended.
    std::vector<long> unended;
    // Processes that still held the output when reading stopped and that
    // the run did not start (handed the pipe from outside it, and left
    // alone), "pid N (name)" each (Linux; elsewhere empty).
    std::vector<std::string> outside_holders;
    // The writes outside its write roots that the child was refused, named:
    // "the tool tried to write outside its home: PATH (open for writing,
    // refused), ..."; empty when there was none.
    std::string refused_writes;
};

// Runs the command to completion. Throws platform::Error when the program
// cannot be started or waiting for it fails. A failed read of an output pipe
// leaves that stream empty and is not reported. When a limit is reached, or
// end_running_processes() is called, the child's whole tree is ended and the
// output read so far is returned: reads go on for a second at most after
// that, so a descendant that escaped the tree and holds the pipes cannot keep
// the run waiting. What the child leaves running when it exits gets a second
// to close its pipes, then the tree is ended the same way.
ProcessOutput run_process(const Command& command, const RunLimits& limits = {});

// Whether run_process starts each child under a keeper where there is one
// (Linux; on by default): a process of the suite's own program, one per
// run running at the same time, that owns every descendant of the child,
// so that nothing it starts outlives its run or the suite. Off, a child owns
// its process group and the processes that hold its output pipes only; the
// benchmarks turn it off to time bare spawns.
void use_keepers(bool on) noexcept;

// Why writes cannot be confined here, or can be refused but not named, in
// one line; nothing when both work (Linux with Landlock and seccomp user
// notification, and keepers on). Probed once; the first call forks a short
// test child, so make it before starting threads.
std::optional<std::string> confinement_limit();
// Whether writes are refused at all here.
bool confinement_refuses();

// Makes this process one that no other process of the same user can attach
// a debugger to or read the memory of (Linux: not dumpable, which also means
// no core file; a debugger that started the process keeps it). The programs
// it starts are dumpable again. Elsewhere it does nothing. Called at start.
void refuse_debuggers() noexcept;

// Ends the whole process tree of every child run_process is running, and of
// every child it starts from now on: the process is ending. Returns once
// every running tree is confirmed ended (or known not to end), within a few
// seconds. Called from an ordinary thread, never from a signal handler.
void end_running_processes() noexcept;

} // namespace platform
