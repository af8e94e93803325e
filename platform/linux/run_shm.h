#pragma once
// A /dev/shm of a confined run's own (Linux): POSIX shared memory and
// semaphores (shm_open, sem_open) make files there, which a confined tool
// may not write in the system's /dev/shm. The keeper enters a mount
// namespace of the run's own, with a fresh tmpfs on /dev/shm, before it
// starts the tool, and leaves it when the run ends: the tmpfs goes with the
// run's last process. Mounts made outside still reach the run (a slave
// mount); nothing mounted in the run reaches outside.
//
// Only where this process may make a mount namespace (root); elsewhere
// enter() says no, once and for all, and /dev/shm stays refused.
namespace platform::lin {

class OwnShm {
public:
    OwnShm() = default;
    OwnShm(const OwnShm&) = delete;
    OwnShm& operator=(const OwnShm&) = delete;
    ~OwnShm();
    // Enters a fresh namespace with its own /dev/shm; true when it did. The
    // working folder stays; the process must be single-threaded.
    bool enter() noexcept;
    // Back to the namespace this process started in (nothing when outside).
    void leave() noexcept;

    // The folder the run's Landlock rule must then cover.
    static constexpr const char* folder = "/dev/shm";

private:
    int original_ = -1; // the namespace this process started in
    int cwd_ = -1;      // the working folder when entering, to come back to
    bool inside_ = false;
    bool impossible_ = false;
};

} // namespace platform::lin
