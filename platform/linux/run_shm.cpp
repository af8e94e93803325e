// A /dev/shm of a confined run's own: see run_shm.h.
// Invariants: the next run sees a /dev/shm as fresh as a new mount (empty,
// mode 1777, ours, no attribute or flag), else it gets a new mount; a mount
// in the namespace never propagates out (every copied mount is made a
// slave before anything is mounted); a failure is not tried again.
#include "platform/linux/run_shm.h"

#include "platform/linux/fd.h"

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform::lin {

namespace {

// Removes everything in a folder we hold, at most `budget` entries and 64
// levels deep; false when something stays (an immutable file, too many).
// Nothing of the run is running any more, so nothing is added meanwhile.
bool remove_all_in(int folder, int& budget, int depth) {
    if (depth > 64) return false;
    DIR* dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) return false;
    bool removed = true;
    while (removed) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (--budget < 0) {
            removed = false;
            break;
        }
        if (::unlinkat(folder, entry->d_name, 0) == 0) continue;
        const Fd inner(::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        removed = inner.get() >= 0 && remove_all_in(inner.get(), budget, depth + 1) &&
                  ::unlinkat(folder, entry->d_name, AT_REMOVEDIR) == 0;
    }
    ::closedir(dir);
    return removed;
}

// Whether the run left the mount as a fresh one would be: emptied, and its
// root's mode, owner, attributes and flags untouched.
bool as_fresh(const char* folder) {
    const Fd root(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return false;
    int budget = 4096;
    struct stat info{};
    int flags = 0;
    return remove_all_in(root.get(), budget, 0) && ::fstat(root.get(), &info) == 0 &&
           info.st_mode == (S_IFDIR | 01777) && info.st_uid == ::geteuid() && info.st_gid == ::getegid() &&
           ::flistxattr(root.get(), nullptr, 0) == 0 && (::ioctl(root.get(), FS_IOC_GETFLAGS, &flags) != 0 || flags == 0);
}

} // namespace

OwnShm::~OwnShm() {
    detach();
    if (original_ >= 0) ::close(original_);
}

bool OwnShm::enter() noexcept {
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
    if (mounted_) return true; // the last run's, as fresh as a new one
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        impossible_ = true;
        return false;
    }
    mounted_ = true;
    return true;
}

void OwnShm::end_run() noexcept {
    // Emptying costs little; detaching a mount waits for the kernel's
    // readers (about 200 us). Detached, it goes when nothing holds it.
    if (mounted_ && !as_fresh(folder)) detach();
}

void OwnShm::detach() noexcept {
    if (!mounted_) return;
    if (::umount2(folder, MNT_DETACH) == 0) mounted_ = false;
    else impossible_ = true;
}

void OwnShm::leave() noexcept {
    detach();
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
