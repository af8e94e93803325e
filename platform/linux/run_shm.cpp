// A /dev/shm of a confined run's own: see run_shm.h.
// Invariants: a run's tmpfs is detached before the next run mounts its own,
// so no run sees another's files; a mount in the namespace never propagates
// out (every copied mount is made a slave before anything is mounted); a
// failure is not tried again.
#include "platform/linux/run_shm.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::lin {

OwnShm::~OwnShm() {
    end_run();
    if (original_ >= 0) ::close(original_);
}

bool OwnShm::enter() noexcept {
    end_run();
    if (impossible_) return false;
    if (!inside_) {
        struct stat shm{};
        if (::stat(folder, &shm) != 0 || !S_ISDIR(shm.st_mode)) {
            impossible_ = true;
            return false;
        }
        if (original_ < 0) original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        // unshare keeps the working folder (setns would not).
        if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
            impossible_ = true;
            return false;
        }
        inside_ = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
            impossible_ = true;
            leave();
            return false;
        }
    }
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        impossible_ = true;
        return false;
    }
    mounted_ = true;
    return true;
}

void OwnShm::end_run() noexcept {
    if (!mounted_) return;
    // Detached, it goes when nothing holds it any more: the run has ended.
    if (::umount2(folder, MNT_DETACH) == 0) mounted_ = false;
    else impossible_ = true;
}

void OwnShm::leave() noexcept {
    end_run();
    if (!inside_) return;
    const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // setns moves the working folder to the namespace's root: back to ours.
    if (cwd >= 0 && ::setns(original_, CLONE_NEWNS) == 0) {
        inside_ = false;
        [[maybe_unused]] const int back = ::fchdir(cwd);
    } else {
        impossible_ = true;
    }
    if (cwd >= 0) ::close(cwd);
}

} // namespace platform::lin
