#pragma once
// What the suite and a keeper say to each other over their socket.
//
// Suite to keeper:
//   a run: RunHeader, with the tool's descriptors 0, 1 and 2 attached, then
//   `payload` bytes of NUL-ended strings: the program, the working directory
//   when `has_working_dir`, `argc` arguments (the program name first), `envc`
//   environment entries, `rootc` folders the tool may write beneath;
//   during a run, the byte end_now: end the tool's whole tree now.
// Keeper to suite: Report records, in this order for each run: started (the
// tool's pid, or the error that kept it from starting, after which the run is
// over), exited (the tool's own wait status, once it is reaped while the
// run goes on; may be skipped), refused (when the tool was refused writes
// outside its roots: `number` bytes of text follow, naming them), ended (the
// tool's wait status, and how many other processes of its tree were still
// running and were ended).
// End of file on either side means the other is gone; a keeper that reads
// it ends its tree and exits.
#include <cstdint>

namespace platform::lin {

constexpr std::uint32_t run_magic = 0x676c6b31; // "glk1"

struct RunHeader {
    std::uint32_t magic = run_magic;
    std::uint32_t argc = 0;
    std::uint32_t envc = 0;
    std::uint32_t has_working_dir = 0;
    std::uint32_t rootc = 0; // write roots; none: the tool is not confined
    std::uint32_t reserved = 0;
    std::uint64_t payload = 0;
};

constexpr char end_now = 'E';

enum class ReportKind : std::int32_t { started = 1, exited = 2, ended = 3, refused = 4 };

// The longest text a refused report carries.
constexpr std::int64_t max_refused_text = 64 * 1024;

struct Report {
    ReportKind kind = ReportKind::started;
    std::int32_t value = 0; // started: 0 or an errno value; exited, ended: a wait status
    std::int64_t number = 0; // started: the tool's pid; ended: leftover processes ended
};

// The keeper's socket is its descriptor 3, and it is started with this as
// its only argument.
constexpr int keeper_socket_fd = 3;
inline constexpr const char* keeper_argument = "--golden-live-keeper-mode";

} // namespace platform::lin
