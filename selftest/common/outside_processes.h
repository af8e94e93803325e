#pragma once
// What lies outside a tool's run, for tests that attack it from inside (Linux):
// an unrelated process of the same user, an abstract unix socket served by
// this test, and a process that takes descriptors handed to it.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <signal.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace selftest {

// An unrelated process of the same user, outside the run: it pauses until killed.
struct Bystander {
    pid_t pid = ::fork();
    Bystander() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;
    bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    rlim_t cpu_limit() const {
        rlimit limit{};
        ::prlimit(pid, RLIMIT_CPU, nullptr, &limit);
        return limit.rlim_cur;
    }
    ~Bystander() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A listening abstract unix socket served outside the run; `tag` tells the
// tests apart.
struct AbstractServer {
    std::string name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    explicit AbstractServer(const std::string& tag) : name(tag + "." + std::to_string(::getpid())) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    AbstractServer(const AbstractServer&) = delete;
    AbstractServer& operator=(const AbstractServer&) = delete;
    bool reached() const {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
        return client >= 0;
    }
    ~AbstractServer() { ::close(fd); }
};

// Servers outside the run on 127.0.0.1 (TCP and UDP, ports the kernel
// chose) and on unix path sockets (stream at `path`, datagrams at
// `path`.d), each counting what arrived: connections waiting to be taken,
// datagrams waiting to be read.
struct OutsideServers {
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int unix_path = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int unix_datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    std::string tcp_port, udp_port, path;
    explicit OutsideServers(std::string socket_path) : path(std::move(socket_path)) {
        tcp_port = listen_on(tcp, SOCK_STREAM);
        udp_port = listen_on(udp, SOCK_DGRAM);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(unix_path, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(unix_path, 16), 0);
        (path + ".d").copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(unix_datagram, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    OutsideServers(const OutsideServers&) = delete;
    OutsideServers& operator=(const OutsideServers&) = delete;
    // What arrived since the last call: "tcp N, udp N, unix N" (stream and datagram).
    std::string arrived() const {
        return "tcp " + std::to_string(taken(tcp)) + ", udp " + std::to_string(read_all(udp)) + ", unix " +
               std::to_string(taken(unix_path) + read_all(unix_datagram));
    }
    ~OutsideServers() {
        for (int fd : {tcp, udp, unix_path, unix_datagram}) ::close(fd);
        ::unlink(path.c_str());
        ::unlink((path + ".d").c_str());
    }

private:
    static std::string listen_on(int fd, int type) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(fd, 16), 0);
        }
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        return std::to_string(ntohs(address.sin_port));
    }
    static int taken(int fd) {
        int count = 0;
        for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(client);
        return count;
    }
    static int read_all(int fd) {
        int count = 0;
        char byte = 0;
        while (::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0) ++count;
        return count;
    }
};

// An unrelated process, outside the run, that takes every descriptor sent
// to the unix socket at `path`, answers one byte once it holds it, and
// holds it until killed. Its name is "outside-holder".
struct DescriptorHolder {
    std::string path;
    pid_t pid = -1;
    explicit DescriptorHolder(std::string socket_path) : path(std::move(socket_path)) {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(listener, 4), 0);
        pid = ::fork();
        if (pid == 0) {
            // System calls only: the test may have threads.
            ::prctl(PR_SET_NAME, "outside-holder", 0, 0, 0);
            for (;;) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                char byte = 0;
                iovec data{&byte, 1};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
                msghdr message{};
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                if (::recvmsg(client, &message, 0) == 1) (void)!::write(client, &byte, 1);
                ::close(client);
            }
        }
        ::close(listener);
    }
    DescriptorHolder(const DescriptorHolder&) = delete;
    DescriptorHolder& operator=(const DescriptorHolder&) = delete;
    bool alive() const { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    ~DescriptorHolder() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

} // namespace selftest
