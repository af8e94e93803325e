#pragma once
// What lies outside a tool's run, for tests that attack it from inside (Linux):
// an unrelated process of the same user and an abstract unix socket served
// by this test.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <signal.h>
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

} // namespace selftest
