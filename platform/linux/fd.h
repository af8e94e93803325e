#pragma once
// Descriptors owned by scope, and pipes whose ends never land on 0, 1 or 2.
// Every descriptor made here is close-on-exec, so a child started by another
// thread at the same moment never inherits one of them.
#include "platform/error.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform::lin {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Moves a descriptor to `lowest` or above, so that dup2 onto 0, 1 and 2 in a
// child can never overwrite another pipe end (possible when the suite was
// started with a standard stream closed).
inline void move_above(Fd& fd, int lowest = 3) {
    if (fd.get() >= lowest) return;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) throw Error::from_os(errno);
    fd.reset(moved);
}

inline void open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::from_os(errno);
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    move_above(pipe.read);
    move_above(pipe.write);
}

} // namespace platform::lin
