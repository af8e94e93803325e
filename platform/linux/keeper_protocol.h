#pragma once
// What the suite and a keeper say to each other over their socket, and the
// one place where descriptors travel over a unix socket (SCM_RIGHTS): the
// keeper client, the keeper and the confinement listener all use it.
//
// Suite to keeper:
//   a run: RunHeader (32 bytes), with the tool's descriptors 0, 1 and 2
//   attached, then `payload` bytes of NUL-ended strings: the program, the
//   working directory when `has_working_dir`, `argc` arguments (the program
//   name first), `envc` environment entries, `rootc` folders the tool may
//   write beneath;
//   during a run, the byte end_now: end the tool's whole tree now.
// Keeper to suite: Report records (16 bytes), in this order for each run:
//   started (the tool's pid, with the tool's pidfd attached when the keeper
//   could open one, or the error that kept it from starting, after which the
//   run is over), exited (the tool's own wait status, once it is
//   reaped while the run goes on; may be skipped), refused (when the tool was
//   refused writes outside its roots), leftovers (the processes of its tree
//   that were still running at its end and were ended, named), ended (the
//   tool's wait status, and how many other processes of its tree were ended).
//   refused and leftovers are followed by `number` bytes of text.
// End of file on either side means the other is gone; a keeper that reads
// it ends its tree and exits.
//
// Invariants:
// - a request is checked whole before a byte of it is sent: one the keeper
//   could not read back the same (a NUL inside a string, a count or a size
//   past the limits below) is refused here, naming the string, and the
//   keeper never sees it;
// - the header of a run and the descriptors go in one sendmsg, so a keeper
//   never holds descriptors without knowing what they are for;
// - every descriptor received is close-on-exec at once (MSG_CMSG_CLOEXEC),
//   and one more than asked for, or a truncated set, is closed, not kept;
// - sending a descriptor makes system calls only, so a child between vfork
//   and exec may do it.
#include "platform/linux/fd.h"
#include "platform/linux/spawn.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform::lin {

constexpr std::uint32_t run_magic = 0x676c6b31; // "glk1"

struct RunHeader {
    std::uint32_t magic = run_magic;
    std::uint32_t argc = 0;
    std::uint32_t envc = 0;
    std::uint32_t has_working_dir = 0;
    std::uint32_t rootc = 0; // write roots; none: the tool is not confined
    std::uint32_t flags = 0; // run_allows_network
    std::uint64_t payload = 0;
};
static_assert(sizeof(RunHeader) == 32);

// The largest payload a keeper reads, and the most strings of each kind.
constexpr std::uint64_t max_payload = 64u << 20;
constexpr std::size_t max_strings = 1u << 20;

constexpr char end_now = 'E';
// RunHeader::flags: a confined tool may use the network.
constexpr std::uint32_t run_allows_network = 1;

enum class ReportKind : std::int32_t { started = 1, exited = 2, ended = 3, refused = 4, leftovers = 5 };

// The longest text a refused or leftovers report carries.
constexpr std::int64_t max_report_text = 64 * 1024;

struct Report {
    ReportKind kind = ReportKind::started;
    std::int32_t value = 0;  // started: 0 or an errno value; exited, ended: a wait status
    std::int64_t number = 0; // started: the tool's pid; ended: leftover processes ended; refused,
                             // leftovers: bytes of text that follow
};
static_assert(sizeof(Report) == 16);

// A run as the keeper reads it back.
struct RunRequest {
    std::string program;
    std::optional<std::string> working_dir;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> roots;
    bool allow_network = false;
};

// The header and payload of a run; throws platform::Error, naming the
// argument, variable or folder, when the keeper could not carry it.
std::string encode_run(const ResolvedCommand& command, RunHeader& header);

// Throws platform::Error, naming it, when a string of the command holds a
// NUL (which the program would never see past).
void check_no_nul(const ResolvedCommand& command);

// Reads a payload back; false when it is not what the header says.
bool decode_run(const RunHeader& header, std::string_view payload, RunRequest& request);

// A report record, and its text for refused and leftovers (cut at
// max_report_text).
std::string encode_report(ReportKind kind, std::int32_t value, std::int64_t number, std::string_view text = {});

struct ReceivedReport {
    Report report;
    std::string text;
};

// Takes the whole records from the front of `inbox`, leaving a partial one;
// false when the stream is out of step (a record no keeper sends).
bool decode_reports(std::string& inbox, std::vector<ReceivedReport>& reports);

// One sendmsg of `size` bytes with `count` descriptors attached (at most 3),
// retried on EINTR; what sendmsg returned (errno set when -1).
ssize_t send_with_descriptors(int socket, const void* data, std::size_t size, const int* fds,
                              std::size_t count) noexcept;

// One recvmsg of up to `size` bytes; the descriptors that came with them
// (at most `max`, at most 3) in `fds`, how many in `got`; any beyond are
// closed and `got` is then max + 1, as is a truncated set. Retried on EINTR;
// what recvmsg returned.
ssize_t receive_with_descriptors(int socket, void* data, std::size_t size, Fd* fds, std::size_t max,
                                 std::size_t& got) noexcept;

// One descriptor over a unix socket, with one byte. Sending is
// async-signal-safe; false (errno set) when it failed.
bool send_descriptor(int socket, int fd) noexcept;
// The descriptor received (close-on-exec), or -1 (errno set; 0 at the end
// of the stream).
int receive_descriptor(int socket) noexcept;

// The keeper's socket is its descriptor 3, and it is started with this as
// its only argument.
constexpr int keeper_socket_fd = 3;
inline constexpr const char* keeper_argument = "--golden-live-keeper-mode";

} // namespace platform::lin
