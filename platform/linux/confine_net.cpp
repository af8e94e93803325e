// The socket calls of a confined tool that the filter could not decide on
// registers: what a refused one tried, in words, and the calls carried out
// on the keeper's own duplicate of the tool's socket.
// Invariants: a call is let through only where the kernel (Landlock) then
// refuses what reaches outside, or where the address does not matter; what
// a socket is is read from our duplicate, never from the tool's memory.
#include "platform/linux/confine_calls.h"
#include "platform/linux/fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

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

} // namespace

std::optional<SocketOutcome> decide_socket_call(const seccomp_data& data, pid_t tid, bool tcp_by_landlock,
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
    const Fd socket(take_descriptor(tid, arg_int(0)));
    if (socket.get() < 0) {
        // Gone, not a descriptor, or a tool the keeper may not look into.
        if (errno == EBADF || errno == ESRCH || errno == ENOENT) return refused({}, EBADF);
        return refused("a socket the keeper could not look at", EPERM);
    }
    const int family = socket_option(socket.get(), SO_DOMAIN);
    if (family < 0) return refused({}, ENOTSOCK);
    const bool inet = family == AF_INET || family == AF_INET6;
    if (family == AF_UNIX) {
        if (nr != SYS_listen) return let_through(); // as before: Landlock decides its path and scope
        if (!still_waiting()) return refused({}, EINTR);
        const int backlog = arg_int(1);
        if (::listen(socket.get(), backlog) != 0) return SocketOutcome{false, 0, errno, {}};
        return SocketOutcome{false, 0, 0, {}};
    }
    if (!inet) return refused(socket_words(family, socket_option(socket.get(), SO_TYPE), 0));
    // A TCP socket (the only IP sockets a confined tool can make): Landlock
    // refuses its connect and bind; where it cannot, the keeper does.
    const std::string address = nr == SYS_connect || nr == SYS_bind || nr == SYS_sendto
                                    ? inet_address(tid, data.args[nr == SYS_sendto ? 4 : 1],
                                                   data.args[nr == SYS_sendto ? 5 : 2])
                                    : std::string();
    switch (nr) {
    case SYS_connect:
    case SYS_bind: {
        // A bind to port 0 is how libraries probe for IPv6 (urllib3): refused
        // all the same, but no attempt to reach anything.
        if (address.empty() || (nr == SYS_bind && address.ends_with(":0")))
            return tcp_by_landlock ? let_through() : refused({});
        const std::string named = std::string(nr == SYS_connect ? "TCP connect to " : "TCP bind to ") + address;
        return tcp_by_landlock && still_waiting() ? SocketOutcome{true, 0, 0, named} : refused(named);
    }
    case SYS_listen: return refused("TCP listen");
    default:
        // A send that connects (fast open) is refused; to a connected TCP
        // socket an address changes nothing.
        if ((arg_int(nr == SYS_sendmsg ? 2 : 3) & MSG_FASTOPEN) != 0)
            return refused("TCP connect" + (address.empty() ? std::string() : " to " + address) + " (fast open)");
        return tcp_by_landlock ? let_through() : refused("TCP");
    }
}

} // namespace platform::confine
