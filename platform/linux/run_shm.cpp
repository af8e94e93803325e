// A /dev/shm of a confined run's own: see run_shm.h.
// Invariants: a run's namespace is left before the next run enters one, so
// no run sees another's files; a mount there never propagates out (the
// copy of every mount is made a slave first); a failure leaves the process
// where it started, and is not tried again.
#include "platform/linux/run_shm.h"

#include <cerrno>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::lin {

OwnShm::~OwnShm() {
    leave();
    if (original_ >= 0) ::close(original_);
}

bool OwnShm::enter() noexcept {
    leave();
    if (impossible_) return false;
    struct stat shm{};
    if (::stat(folder, &shm) != 0 || !S_ISDIR(shm.st_mode)) {
        impossible_ = true;
        return false;
    }
    if (original_ < 0) original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original_ < 0 || cwd_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
        impossible_ = true;
        if (cwd_ >= 0) ::close(cwd_);
        cwd_ = -1;
        return false;
    }
    inside_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        ::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        impossible_ = true;
        leave();
        return false;
    }
    return true;
}

void OwnShm::leave() noexcept {
    if (!inside_) return;
    // setns moves the working folder to the namespace's root: back to ours.
    if (::setns(original_, CLONE_NEWNS) == 0) {
        inside_ = false;
        [[maybe_unused]] const int back = ::fchdir(cwd_);
    } else {
        impossible_ = true;
    }
    ::close(cwd_);
    cwd_ = -1;
}

} // namespace platform::lin
