#pragma once
// What a tool run starts: the program found as execvp would find it, its
// arguments and environment as C arrays, and the spawn set-up that gives the
// child its three streams and nothing else of ours.
//
// Invariants:
// - a child gets descriptors 0, 1 and 2 and no other (closefrom 3), in a
//   process group of its own, with default signal dispositions and an
//   empty mask, whatever the suite's threads had;
// - the program is resolved against the child's own PATH, before anything
//   starts, so a missing program is an error of the run and not exit 127.
#include "platform/error.h"
#include "platform/process.h"

#include <spawn.h>
#include <string>
#include <vector>

namespace platform::lin {

struct ResolvedCommand {
    std::string program;           // absolute, or as PATH gave it
    std::vector<std::string> args; // argv, program name first
    std::vector<std::string> env;  // NAME=VALUE
    std::optional<std::string> working_dir;
    std::vector<std::string> write_roots;
    bool allow_network = false;
};

// Resolves the program against the child's own PATH and builds its
// environment; throws platform::Error when the program cannot be found.
ResolvedCommand resolve(const Command& command);

std::vector<char*> c_array(std::vector<std::string>& strings);

// posix_spawn and the calls that set it up return their error instead of
// setting errno: throws platform::Error for one.
inline void check_spawn_call(int rc) {
    if (rc != 0) throw Error::from_os(rc);
}

class SpawnSetup {
public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// A tool's start: `in`, `out` and `err` become its descriptors 0, 1 and 2 and
// every other descriptor is closed; it starts in `working_dir` (if any), in a
// session of its own (a process group of its own, no controlling terminal),
// with default signal dispositions and an empty mask.
void set_up_tool_spawn(SpawnSetup& setup, int in, int out, int err, const std::optional<std::string>& working_dir);

} // namespace platform::lin
