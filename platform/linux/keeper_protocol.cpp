// The keeper protocol's encoding and decoding, and descriptor passing
// (invariants in keeper_protocol.h).
#include "platform/linux/keeper_protocol.h"

#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>

namespace platform::lin {
namespace {

// A string as a message shows it: printable ASCII as it is, the rest
// escaped, cut after 80 bytes.
std::string escaped(std::string_view text) {
    // The cut counts input bytes, not shown characters: each may grow to four, as in \x1b, so the
    // result is at most 325 bytes with its quotes and dots.
    std::string out = "\"";
    const std::size_t shown = std::min<std::size_t>(text.size(), 80);
    for (std::size_t i = 0; i < shown; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative, pass as below 0x20 and
        // print as more than two hex digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\0') {
            out += "\\0";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            // Four characters, such as \x1b, and the ending NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (shown < text.size()) out += "...";
    return out;
}

void refuse_nul(std::string_view value, const std::string& what) {
    if (value.find('\0') == std::string_view::npos) return;
    throw Error::custom(what + " holds a NUL byte, which no program can be given: " + escaped(value));
}

void append(std::string& payload, const std::string& value) {
    payload += value;
    payload += '\0';
}

} // namespace

void check_no_nul(const ResolvedCommand& command) {
    refuse_nul(command.program, "the program's path");
    if (command.working_dir) refuse_nul(*command.working_dir, "the working directory");
    // args[0] is the program as named; the others count from 1, as argv does.
    for (std::size_t i = 0; i < command.args.size(); ++i)
        refuse_nul(command.args[i], i == 0 ? std::string("the program's name") : "argument " + std::to_string(i));
    for (const std::string& entry : command.env) {
        const std::size_t equals = entry.find('=');
        // The name ends at the first '=' or NUL, whichever comes sooner. A missing one gives npos,
        // the largest value, so the minimum ignores it; with neither, the whole entry is shown.
        refuse_nul(entry, "the environment variable " + escaped(entry.substr(0, std::min(equals, entry.find('\0')))));
    }
    for (const std::string& root : command.write_roots) refuse_nul(root, "the write root");
}

std::string encode_run(const ResolvedCommand& command, RunHeader& header) {
    // Must come before packing: decode_run splits at each NUL, so one inside a string would shift
    // every string after it.
    check_no_nul(command);
    // decode_run applies the same limit, and it also lets the counts fit the header's 32-bit
    // fields.
    for (const auto* list : {&command.args, &command.env, &command.write_roots})
        if (list->size() > max_strings)
            throw Error::custom("the tool's run has " + std::to_string(list->size()) +
                                " arguments, variables or folders of one kind, more than the " +
                                std::to_string(max_strings) + " a run can carry");
    // The order here must match the reads in decode_run, since only the header's counts tell one
    // kind of string from the next. Program /bin/ls with arguments ls and -l and nothing else
    // gives 8 + 3 + 3 = 14 bytes and argc 2.
    std::string payload;
    append(payload, command.program);
    if (command.working_dir) append(payload, *command.working_dir);
    for (const std::string& arg : command.args) append(payload, arg);
    for (const std::string& entry : command.env) append(payload, entry);
    for (const std::string& root : command.write_roots) append(payload, root);
    if (payload.size() > max_payload)
        throw Error::custom("the tool's program, arguments and variables take " + std::to_string(payload.size()) +
                            " bytes, more than the " + std::to_string(max_payload) + " a run can carry");
    // Filled only after the last check, so a throw leaves the caller's header as it was. The reset
    // also sets the magic number.
    header = RunHeader{};
    header.argc = static_cast<std::uint32_t>(command.args.size());
    header.envc = static_cast<std::uint32_t>(command.env.size());
    header.has_working_dir = command.working_dir ? 1 : 0;
    header.rootc = static_cast<std::uint32_t>(command.write_roots.size());
    header.flags = command.allow_network ? run_allows_network : 0;
    header.payload = payload.size();
    return payload;
}

bool decode_run(const RunHeader& h, std::string_view payload, RunRequest& request) {
    // The counts are checked before they size any vector, so a wrong header cannot ask for a huge
    // allocation. argc includes the program's name, hence at least 1. Unknown flag bits are
    // refused, not ignored.
    if (h.magic != run_magic || h.payload != payload.size() || h.argc == 0 || h.argc > max_strings ||
        h.envc > max_strings || h.rootc > max_strings || (h.flags & ~run_allows_network) != 0)
        return false;
    std::size_t at = 0;
    // Reads up to the next NUL and steps past it. An empty string is a lone NUL and reads back as
    // empty; a tail without a NUL fails. On failure the request is left partly filled, so callers
    // must not use it.
    auto next = [&](std::string& out) {
        const std::size_t end = payload.find('\0', at);
        if (end == std::string_view::npos) return false;
        out.assign(payload.substr(at, end - at));
        at = end + 1;
        return true;
    };
    if (!next(request.program)) return false;
    if (h.has_working_dir != 0 && !next(request.working_dir.emplace())) return false;
    request.args.resize(h.argc);
    for (std::string& arg : request.args)
        if (!next(arg)) return false;
    request.env.resize(h.envc);
    for (std::string& entry : request.env)
        if (!next(entry)) return false;
    request.allow_network = (h.flags & run_allows_network) != 0;
    request.roots.resize(h.rootc);
    for (std::string& root : request.roots)
        if (!next(root)) return false;
    // Bytes left over mean that the counts and the payload disagree.
    return at == payload.size();
}

std::string encode_report(ReportKind kind, std::int32_t value, std::int64_t number, std::string_view text) {
    const bool has_text = kind == ReportKind::refused || kind == ReportKind::leftovers;
    if (has_text) {
        text = text.substr(0, static_cast<std::size_t>(max_report_text));
        // For these two kinds the caller's number is replaced by the length of the cut text, which
        // decode_reports relies on to find the next record.
        number = static_cast<std::int64_t>(text.size());
    }
    const Report report{kind, value, number};
    std::string record(reinterpret_cast<const char*>(&report), sizeof report);
    if (has_text) record += text;
    return record;
}

bool decode_reports(std::string& inbox, std::vector<ReceivedReport>& reports) {
    std::size_t at = 0;
    bool in_step = true;
    // at never passes the end of inbox, so the unsigned subtraction cannot wrap.
    while (inbox.size() - at >= sizeof(Report)) {
        ReceivedReport received;
        // Copied out because a record that follows a text may start at any offset, unaligned for a
        // Report.
        std::memcpy(&received.report, inbox.data() + at, sizeof(Report));
        const Report& report = received.report;
        std::size_t size = sizeof(Report);
        switch (report.kind) {
        case ReportKind::started:
        case ReportKind::exited:
        case ReportKind::ended: break;
        case ReportKind::refused:
        case ReportKind::leftovers:
            if (report.number < 0 || report.number > max_report_text) {
                // The break leaves only the switch; the flag ends the loop below.
                in_step = false;
                break;
            }
            size += static_cast<std::size_t>(report.number);
            break;
        default: in_step = false;
        }
        if (!in_step) break;
        // Its text follows; the record waits until it is whole.
        if (inbox.size() - at < size) break;
        received.text.assign(inbox, at + sizeof(Report), size - sizeof(Report));
        reports.push_back(std::move(received));
        at += size;
    }
    // With 40 bytes holding an exited record and a refused one of 20 text bytes, the first 16 go
    // and 24 stay, as the second needs 36. A bad record also stays in front, so later calls return
    // false again, while the good ones before it are already in reports.
    inbox.erase(0, at);
    return in_step;
}

ssize_t send_with_descriptors(int socket, const void* data, std::size_t size, const int* fds,
                              std::size_t count) noexcept {
    if (count > 3) {
        errno = EINVAL;
        return -1;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    iovec iov{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Without descriptors msg_control stays null and this is a plain send; fds is not read.
    if (count > 0) {
        msg.msg_control = control;
        // CMSG_SPACE counts the padding after the data, CMSG_LEN does not: for one descriptor on
        // 64-bit Linux, 24 and 20.
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process. A stream socket may take fewer bytes than asked, and the caller has to send the
        // rest.
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t receive_with_descriptors(int socket, void* data, std::size_t size, Fd* fds, std::size_t max,
                                 std::size_t& got) noexcept {
    got = 0;
    // Room for more than asked for, so that extra descriptors are seen and closed.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    iovec iov{data, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    bool extra = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length includes the header: on 64-bit Linux, 28 - 16 = 12 bytes are three
        // descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (got < max && got < 3) {
                fds[got++].reset(fd);
            } else {
                ::close(fd);
                extra = true;
            }
        }
    }
    // With max 1 and two received, the first is in fds[0], the second is closed and got is 2. So
    // got can exceed the filled entries: compare it with the expected count before using it as a
    // bound.
    if (extra) got = max + 1;
    return n;
}

bool send_descriptor(int socket, int fd) noexcept {
    // A stream socket carries descriptors only along with at least one byte of data. Its value is
    // not looked at by receive_descriptor.
    const char byte = 0;
    const ssize_t sent = send_with_descriptors(socket, &byte, 1, &fd, 1);
    return sent == 1;
}

int receive_descriptor(int socket) noexcept {
    char byte = 0;
    Fd fd;
    std::size_t got = 0;
    const ssize_t n = receive_with_descriptors(socket, &byte, 1, &fd, 1, got);
    if (n <= 0) {
        // recvmsg does not set errno at the end of the stream, so it is cleared to tell this from
        // a failure.
        if (n == 0) errno = 0;
        return -1;
    }
    if (got != 1) {
        errno = EBADMSG;
        return -1;
    }
    // Ownership passes to the caller, who must close it.
    return fd.release();
}

} // namespace platform::lin
