#pragma once
// A /dev/shm of a confined run's own (Linux): POSIX shared memory and
// semaphores (shm_open, sem_open) make files there, which a confined tool
// may not write in the system's /dev/shm. At its first confined run the
// keeper enters a mount namespace of its own, where every mount is a slave
// of the system's (mounts made outside still reach it, nothing mounted in
// it reaches outside); each confined run then gets a tmpfs on /dev/shm as
// fresh as a new one: when a run ends the keeper empties it, or, where the
// run left it otherwise (a changed mode, an immutable file), detaches it
// (it goes with the run's last process) and mounts a new one for the next
// run, so that no run sees another's files.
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
    // Mounts a fresh /dev/shm for the run about to start, entering the
    // namespace first if need be; true when it did. The process must be
    // single-threaded.
    bool enter() noexcept;
    // Empties the run's /dev/shm for the next run, or detaches it.
    void end_run() noexcept;
    // Back to the namespace this process started in, for a run that is not
    // confined (nothing when outside).
    void leave() noexcept;

    // The folder the run's Landlock rule must then cover.
    static constexpr const char* folder = "/dev/shm";

private:
    void detach() noexcept;
    int original_ = -1; // the namespace this process started in
    bool inside_ = false;
    bool mounted_ = false;
    bool impossible_ = false;
};

} // namespace platform::lin
