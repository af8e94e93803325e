/*
 * Keeps runs in one mutex-guarded list threaded through the entries themselves, so linking
 * allocates nothing. Registrations link at the head and unlink on release. Ending sets a flag that
 * stays set, asks the linked entries to end, then waits for releases to empty the list.
 */
#include "platform/run_registry.h"

#include <condition_variable>
#include <mutex>

namespace platform::detail {
namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable emptied;
    RunEntry* head = nullptr;
    bool ending = false;
};

// Never destroyed: a run may still be under way on another thread while the
// process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

} // namespace

RunRegistration::RunRegistration(RunEntry& entry) : entry_(entry) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    entry_.next_ = reg.head;
    if (reg.head != nullptr) reg.head->prev_ = &entry_;
    reg.head = &entry_;
    // Flag and list share one lock: an entry linked before the flag is set is reached by
    // end_all_runs, a later one here.
    if (reg.ending) entry_.end_tree();
}

void RunRegistration::release() noexcept {
    // The destructor calls this again after an explicit release; unlinking twice could write
    // through stale neighbours.
    if (released_) return;
    released_ = true;
    Registry& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        if (entry_.prev_ != nullptr) entry_.prev_->next_ = entry_.next_;
        else reg.head = entry_.next_;
        if (entry_.next_ != nullptr) entry_.next_->prev_ = entry_.prev_;
    }
    reg.emptied.notify_all();
}

bool ending() noexcept {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.ending;
}

void end_all_runs(std::chrono::milliseconds limit) noexcept {
    Registry& reg = registry();
    std::unique_lock lock(reg.mutex);
    reg.ending = true;
    for (RunEntry* entry = reg.head; entry != nullptr; entry = entry->next_) entry->end_tree();
    // Waiting gives up the mutex, which release() needs to unlink.
    reg.emptied.wait_for(lock, limit, [&] { return reg.head == nullptr; });
}

} // namespace platform::detail
