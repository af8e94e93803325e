// The socket calls of a confined tool that the filter could not decide on
// registers: what a refused one tried, in words, and the calls carried out
// on the keeper's own duplicate of the tool's socket.
// Invariants: a call is let through only where the kernel (Landlock) then
// refuses what reaches outside, or where the address does not matter; what
// a socket is is read from our duplicate, never from the tool's memory.
#include "platform/linux/confine_calls.h"
#include "platform/linux/fd.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unordered_set>
#include <cstring>
#include <vector>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/openat2.h>
#include <unistd.h>

namespace platform::confine {

namespace {

using lin::Fd;

// "UDP", "raw IPv6", "netlink (protocol 9)": a socket() the filter refused.
std::string socket_words(int family, int type, int protocol) {
    const std::string number = std::to_string(protocol);
    if (family == AF_INET || family == AF_INET6) {
        const char* ip = family == AF_INET ? "IPv4" : "IPv6";
        if (type == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP)) return "UDP";
        if (type == SOCK_DGRAM && (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6)) return "ICMP (ping)";
        if (type == SOCK_STREAM && (protocol == 0 || protocol == IPPROTO_TCP)) return "TCP";
        if (type == SOCK_RAW) return std::string("raw ") + ip;
        return std::string(ip) + " socket of type " + std::to_string(type) + ", protocol " + number;
    }
    if (family == AF_NETLINK) return "netlink (protocol " + number + ")";
    if (family == AF_PACKET) return "packet socket";
    return "socket of family " + std::to_string(family);
}

// "127.0.0.1:8080", "[::1]:8080"; empty for another family or what cannot be read.
std::string inet_address(pid_t tid, std::uint64_t address, std::uint64_t length) {
    sockaddr_storage storage{};
    if (address == 0 || length < sizeof(sa_family_t)) return {};
    const std::size_t size = length < sizeof storage ? static_cast<std::size_t>(length) : sizeof storage;
    if (!read_memory(tid, address, &storage, size)) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return {};
}

int socket_option(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

SocketOutcome refused(std::string named, int error = EACCES) { return {false, 0, error, std::move(named)}; }
SocketOutcome let_through() { return {true, 0, 0, {}}; }
SocketOutcome carried(long result) { return result < 0 ? SocketOutcome{false, 0, errno, {}} : SocketOutcome{false, result, 0, {}}; }

// The name services the C library asks before it reads /etc/passwd and
// /etc/group (nscd, systemd's user database): every tool asks them, and
// falls back when they are not there. Refused unnamed, as if absent.
bool name_service(const std::string& path) {
    return path == "/run/nscd/socket" || path == "/var/run/nscd/socket" || path.starts_with("/run/systemd/userdb/");
}

// What sendto sends, copied: at most what a datagram can hold (the kernel
// refuses more, EMSGSIZE).
bool read_payload(const seccomp_data& data, pid_t tid, std::vector<char>& payload) {
    payload.resize(static_cast<std::size_t>(std::min<std::uint64_t>(data.args[2], 1U << 22)));
    return payload.empty() || read_memory(tid, data.args[1], payload.data(), payload.size());
}

// A unix address the tool named: a path, abstract (a name starting with
// NUL), or none (a bare family).
struct UnixAddress {
    enum Kind { none, abstract, path } kind = none;
    std::string name;
};
std::optional<UnixAddress> unix_address(pid_t tid, std::uint64_t address, std::uint64_t length) {
    sockaddr_un copy{};
    errno = EINVAL; // the kernel's answer to a bad length or family
    if (length < sizeof(sa_family_t) || length > sizeof copy) return std::nullopt;
    if (!read_memory(tid, address, &copy, static_cast<std::size_t>(length))) return std::nullopt;
    const std::size_t bytes = static_cast<std::size_t>(length) - offsetof(sockaddr_un, sun_path);
    if (copy.sun_family == AF_UNSPEC) return UnixAddress{};
    errno = EINVAL;
    if (copy.sun_family != AF_UNIX || bytes == 0) return std::nullopt;
    if (copy.sun_path[0] == '\0') return UnixAddress{UnixAddress::abstract, std::string(copy.sun_path + 1, bytes - 1)};
    return UnixAddress{UnixAddress::path, std::string(copy.sun_path, strnlen(copy.sun_path, bytes))};
}

// The socket file a tool's path names, held (O_PATH) only when it lies
// beneath one of the folders: the path is resolved as the tool sees it,
// then opened again beneath that folder with no link followed, so a link
// re-aimed meanwhile leads nowhere. Else -1 with errno: ENOENT (nothing
// there), EACCES (outside).
Fd socket_beneath(pid_t tid, const std::string& named, const std::vector<std::string>& folders) {
    std::string absolute = named;
    if (absolute.front() != '/') {
        const auto cwd = descriptor_path(tid, AT_FDCWD);
        if (!cwd) return Fd();
        absolute = *cwd + "/" + named;
    }
    const auto real = resolve(absolute, true, tid);
    if (!real || !exists(*real)) {
        errno = ENOENT;
        return Fd();
    }
    for (const std::string& folder : folders) {
        if (!is_beneath(*real, folder)) continue;
        const Fd base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string rest = real->size() > folder.size() ? real->substr(folder.size() + (folder == "/" ? 0 : 1)) : ".";
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        Fd held(base.get() < 0 ? -1 : static_cast<int>(::syscall(SYS_openat2, base.get(), rest.c_str(), &how, sizeof how)));
        struct stat info{};
        if (held.get() >= 0 && ::fstat(held.get(), &info) == 0 && S_ISSOCK(info.st_mode)) return held;
        errno = held.get() >= 0 ? ECONNREFUSED : errno; // not a socket: the kernel's own answer
        return Fd();
    }
    errno = EACCES;
    return Fd();
}

// A connect made by the keeper, which must not wait: the socket is made
// non-blocking for the call, so a full backlog answers EAGAIN.
SocketOutcome connect_without_waiting(int socket, const sockaddr* at, socklen_t size) {
    const int was = ::fcntl(socket, F_GETFL);
    if (was >= 0 && (was & O_NONBLOCK) == 0) ::fcntl(socket, F_SETFL, was | O_NONBLOCK);
    const long result = ::connect(socket, at, size);
    const int error = errno;
    if (was >= 0 && (was & O_NONBLOCK) == 0) ::fcntl(socket, F_SETFL, was);
    errno = error;
    return carried(result);
}

// Every process of the run: the keeper's descendants (it is their
// subreaper), read from /proc's lists of children.
std::vector<pid_t> run_processes() {
    std::vector<pid_t> found, pending{::getpid()};
    while (!pending.empty() && found.size() < (1U << 16)) {
        const pid_t pid = pending.back();
        pending.pop_back();
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream children(tasks + "/" + entry->d_name + "/children");
            for (pid_t child; children >> child;) {
                found.push_back(child);
                pending.push_back(child);
            }
        }
        ::closedir(dir);
    }
    return found;
}

// Whether a socket bound to the abstract name is held by a process of the
// run: its inodes in /proc/net/unix (NUL bytes shown as '@'), looked for
// among the run's descriptors.
bool abstract_name_of_run(const std::string& name) {
    std::string shown = "@" + name;
    std::replace(shown.begin() + 1, shown.end(), '\0', '@');
    std::unordered_set<std::string> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, count, protocol, flags, type, state, inode, path;
        if (fields >> slot >> count >> protocol >> flags >> type >> state >> inode && std::getline(fields >> std::ws, path) &&
            path == shown)
            inodes.insert("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;
    for (const pid_t pid : run_processes()) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) continue;
        bool held = false;
        while (const dirent* entry = ::readdir(dir)) {
            const auto target = read_link(fds + "/" + entry->d_name);
            if (target && inodes.count(*target) != 0) {
                held = true;
                break;
            }
        }
        ::closedir(dir);
        if (held) return true;
    }
    return false;
}

// A connect or a datagram to an abstract name: carried out on our duplicate
// with our own copy of the name, only when a process of the run holds the
// socket bound to it; else refused (EPERM, as Landlock's scope refuses it).
SocketOutcome to_abstract(const seccomp_data& data, pid_t tid, int socket, const UnixAddress& address,
                          std::uint64_t length, const std::function<bool()>& still_waiting) {
    const long nr = static_cast<long>(data.nr);
    std::string shown = "@" + address.name;
    std::replace(shown.begin() + 1, shown.end(), '\0', '@');
    std::vector<char> payload;
    if (nr == SYS_sendto && !read_payload(data, tid, payload)) return refused({}, EFAULT);
    if (!abstract_name_of_run(address.name)) return refused("abstract unix socket " + shown, EPERM);
    if (!still_waiting()) return refused({}, EINTR);
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    address.name.copy(target.sun_path + 1, sizeof target.sun_path - 1);
    const auto* at = reinterpret_cast<const sockaddr*>(&target);
    const auto size = static_cast<socklen_t>(length);
    if (nr == SYS_sendto) {
        const int flags = static_cast<int>(static_cast<std::uint32_t>(data.args[3])) | MSG_DONTWAIT;
        return carried(::sendto(socket, payload.data(), payload.size(), flags, at, size));
    }
    return connect_without_waiting(socket, at, size);
}

// A unix connect or a datagram sent to a path: carried out on our duplicate
// with our own copy of the address, aimed at the socket file held beneath
// the folders (through /proc/self/fd/N); never waiting (a full backlog or
// queue answers EAGAIN).
SocketOutcome to_unix_path(const seccomp_data& data, pid_t tid, int socket, const UnixAddress& address,
                           const std::vector<std::string>& folders, const std::string& own,
                           const std::function<bool()>& still_waiting) {
    const long nr = static_cast<long>(data.nr);
    std::vector<char> payload;
    if (nr == SYS_sendto && !read_payload(data, tid, payload)) return refused({}, EFAULT);
    const Fd held = socket_beneath(tid, address.name, folders);
    if (held.get() < 0) {
        if (errno == ENOENT || errno == ECONNREFUSED || name_service(address.name)) return refused({}, errno == ECONNREFUSED ? ECONNREFUSED : ENOENT);
        return refused("unix socket " + address.name);
    }
    // Reached by the keeper, it must be what the tool itself could reach.
    if (own.empty() || credentials(tid) != own) return refused("unix socket " + address.name);
    if (!still_waiting()) return refused({}, EINTR);
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    const std::string through = "/proc/self/fd/" + std::to_string(held.get());
    through.copy(target.sun_path, sizeof target.sun_path - 1);
    const auto* at = reinterpret_cast<const sockaddr*>(&target);
    if (nr == SYS_sendto) {
        const int flags = static_cast<int>(static_cast<std::uint32_t>(data.args[3])) | MSG_DONTWAIT;
        return carried(::sendto(socket, payload.data(), payload.size(), flags, at, sizeof target));
    }
    return connect_without_waiting(socket, at, sizeof target);
}

} // namespace

std::optional<SocketOutcome> decide_socket_call(const seccomp_data& data, pid_t tid,
                                                const std::vector<std::string>& folders, const std::string& own,
                                                const std::function<bool()>& still_waiting) {
    const long nr = static_cast<long>(data.nr);
    const auto arg_int = [&](int index) { return static_cast<int>(static_cast<std::uint32_t>(data.args[index])); };
    if (nr == SYS_socket) {
        const int family = arg_int(0), type = arg_int(1) & 0xf, protocol = arg_int(2);
        // What the C library opens to list the interfaces (getaddrinfo's
        // AI_ADDRCONFIG, getifaddrs): refused unnamed, it then assumes both
        // IP families; as root it could change the system's routes.
        if (family == AF_NETLINK && protocol == NETLINK_ROUTE) return refused({});
        return refused(socket_words(family, type, protocol));
    }
    if (nr != SYS_connect && nr != SYS_bind && nr != SYS_listen && nr != SYS_sendto && nr != SYS_sendmsg &&
        nr != SYS_sendmmsg)
        return std::nullopt;
    // Fast open connects while it sends: no confined socket needs it.
    if (nr == SYS_sendmsg || nr == SYS_sendmmsg) return refused({}, EOPNOTSUPP);
    // What the socket is, read from our own duplicate: a descriptor swapped
    // meanwhile changes nothing, as every call below is made on it.
    const Fd socket(take_descriptor(tid, arg_int(0)));
    if (socket.get() < 0) {
        // Gone, not a descriptor, or a tool the keeper may not look into.
        if (errno == EBADF || errno == ESRCH || errno == ENOENT) return refused({}, EBADF);
        return refused("a socket the keeper could not look at", EPERM);
    }
    const int family = socket_option(socket.get(), SO_DOMAIN), type = socket_option(socket.get(), SO_TYPE);
    if (family < 0) return refused({}, ENOTSOCK);
    const int address_at = nr == SYS_sendto ? 4 : 1;
    const std::uint64_t address = data.args[address_at], length = data.args[address_at + 1];
    if (nr == SYS_listen) {
        // Listening on an IP socket binds a port of its own choosing.
        if (family != AF_UNIX) return refused("TCP listen");
        return still_waiting() ? carried(::listen(socket.get(), arg_int(1))) : refused({}, EINTR);
    }
    if (family == AF_UNIX) {
        // A bind makes a socket file: Landlock decides where.
        if (nr == SYS_bind) return let_through();
        const auto named = unix_address(tid, address, length);
        if (!named) return refused({}, errno);
        // Abstract names only within the run, as Landlock's scope keeps them
        // (ABI 6), decided here on our copy: a name let through could be
        // rewritten into a path before the kernel reads it.
        if (named->kind == UnixAddress::abstract) return to_abstract(data, tid, socket.get(), *named, length, still_waiting);
        if (named->kind == UnixAddress::none) {
            if (!still_waiting()) return refused({}, EINTR);
            sockaddr bare{};
            bare.sa_family = AF_UNSPEC;
            return carried(nr == SYS_connect ? ::connect(socket.get(), &bare, sizeof bare)
                                             : ::sendto(socket.get(), nullptr, 0, MSG_DONTWAIT, &bare, sizeof bare));
        }
        // A stream socket refuses an address to send to, a packet socket
        // ignores it: only a datagram goes where it says.
        if (nr == SYS_sendto && type == SOCK_STREAM) {
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            return refused({}, ::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&peer), &size) == 0 ? EISCONN : EOPNOTSUPP);
        }
        if (nr == SYS_sendto && type != SOCK_DGRAM) {
            std::vector<char> payload;
            if (!read_payload(data, tid, payload)) return refused({}, EFAULT);
            if (!still_waiting()) return refused({}, EINTR);
            return carried(::sendto(socket.get(), payload.data(), payload.size(), arg_int(3) | MSG_DONTWAIT, nullptr, 0));
        }
        return to_unix_path(data, tid, socket.get(), *named, folders, own, still_waiting);
    }
    if (family != AF_INET && family != AF_INET6) return refused(socket_words(family, type, 0));
    // A TCP socket (the only IP sockets a confined tool makes): its connect
    // and bind are refused here as Landlock refuses them (no port is
    // allowed), without letting the call run on a descriptor that may be
    // swapped meanwhile.
    const std::string at = inet_address(tid, address, length);
    switch (nr) {
    case SYS_connect: {
        sockaddr probe{};
        if (length >= sizeof(sa_family_t) && read_memory(tid, address, &probe, sizeof(sa_family_t)) &&
            probe.sa_family == AF_UNSPEC) {
            // Disconnecting reaches nothing.
            if (!still_waiting()) return refused({}, EINTR);
            return carried(::connect(socket.get(), &probe, sizeof probe));
        }
        return refused(at.empty() ? std::string() : "TCP connect to " + at);
    }
    case SYS_bind:
        // A bind to port 0 is how libraries probe for IPv6 (urllib3):
        // refused all the same, but no attempt to reach anything.
        return refused(at.empty() || at.ends_with(":0") ? std::string() : "TCP bind to " + at);
    default:
        // sendto with an address: on an unconnected TCP socket it connects
        // only with fast open; else the kernel ignores the address.
        if ((arg_int(3) & MSG_FASTOPEN) != 0) return refused("TCP connect" + (at.empty() ? std::string() : " to " + at));
        return refused({}, EPIPE);
    }
}

} // namespace platform::confine
