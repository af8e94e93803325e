#pragma once
// The runs run_process has under way, on every platform: each can be asked
// to end its tree, and the process as a whole can be marked as ending.
//
// Invariants:
// - a run is linked from just after its child started until its tree is
//   known to have ended (or known not to end), so ending every run and then
//   waiting for the list to empty confirms every tree is gone;
// - end_tree() is called under the registry's lock and never blocks.
#include <chrono>

namespace platform::detail {

class RunEntry {
public:
    RunEntry() = default;
    RunEntry(const RunEntry&) = delete;
    RunEntry& operator=(const RunEntry&) = delete;
    // Asks the run to end its child's whole tree now; must not block.
    virtual void end_tree() noexcept = 0;

protected:
    ~RunEntry() = default;

private:
    friend class RunRegistration;
    friend void end_all_runs(std::chrono::milliseconds) noexcept;
    RunEntry* prev_ = nullptr;
    RunEntry* next_ = nullptr;
};

// Links a run while it lives; a run linked while or after the process began
// ending is asked to end at once.
class RunRegistration {
public:
    explicit RunRegistration(RunEntry& entry);
    RunRegistration(const RunRegistration&) = delete;
    RunRegistration& operator=(const RunRegistration&) = delete;
    ~RunRegistration() { release(); }
    void release() noexcept;

private:
    RunEntry& entry_;
    bool released_ = false;
};

// Whether the process is ending (end_all_runs was called).
bool ending() noexcept;

// Marks the process as ending, asks every run to end its tree, and waits
// until each has confirmed it (unlinked itself), for `limit` at most.
void end_all_runs(std::chrono::milliseconds limit) noexcept;

} // namespace platform::detail
