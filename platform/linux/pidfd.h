#pragma once
// pidfd calls made as system calls: glibc 2.36 declares its wrappers
// without C linkage, so C++ cannot link against them.
#include <csignal>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::lin {

inline int pidfd_open_of(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

inline int pidfd_signal(int pidfd, int signal) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

} // namespace platform::lin
