// The temporary-directory owner, the same on every platform; the naming,
// creation and removal primitives live in linux/ and windows/.
#include "platform/tempdir.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/tempdir_os.h"

namespace platform {

namespace {

// Every directory an owner holds, so that a process ending early can remove
// them all while their owners still live on other threads.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::filesystem::path> live;
    // Removed by remove_all_temp_dirs while the owner still holds them: the
    // owner's thread may recreate the path (creating a subdirectory creates
    // its parents), so its release removes the path once more.
    std::set<std::filesystem::path> taken;
    std::size_t removing = 0; // removals by owners, under way
    // Homes whose removal left something: their records stay, so that a
    // later run tries again.
    std::size_t left = 0;
    bool closed = false;
    // The owner record of each parent directory this process made homes in
    // (none where it could not be made), so that a later run can remove
    // what a killed one left.
    std::map<std::filesystem::path, std::optional<detail::OwnerRecord>> records;
};

// How long remove_all_temp_dirs waits for the owners of what it removed to
// let go of them: their cases end as soon as their tools are ended.
constexpr auto owners_grace = std::chrono::seconds(3);

Registry& registry() {
    // Never destroyed: owners may be released during the process's exit.
    static Registry* const instance = new Registry;
    return *instance;
}

// Notes in the parent's owner record that a home was made ('+') or is no
// longer ours to remove ('-'). Under the registry's lock.
void note(Registry& reg, const std::filesystem::path& path, char what) noexcept {
    try {
        const auto it = reg.records.find(path.parent_path());
        if (it == reg.records.end() || !it->second) return;
        std::string line(1, what);
        line += path.filename().string();
        line += '\n';
        detail::append_owner_record(*it->second, line);
    } catch (...) {
        // Without memory the record keeps the name: a later run removes a home that is gone already.
    }
}

// The records go once every home is removed: at the end of a run that ended
// early, or at exit. A run that leaves homes behind leaves its records too.
void close_records(Registry& reg) noexcept {
    // What is taken was removed already; its owner only removes it again.
    if (!reg.live.empty() || reg.removing != 0 || reg.left != 0) return;
    for (auto& [parent, record] : reg.records) {
        if (record) detail::close_owner_record(*record);
        record.reset();
    }
}

void close_records_at_exit() { close_owner_records(); }

// Removes the directory of an owner being released; gives the mount that
// kept it, if any.
std::optional<std::filesystem::path> release(const std::filesystem::path& path) noexcept {
    Registry& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        if (reg.live.erase(path) == 0 && reg.taken.erase(path) == 0) return std::nullopt;
        ++reg.removing;
    }
    std::optional<std::filesystem::path> mount = remove_tree(path);
    std::error_code error;
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(path, error));
    {
        std::lock_guard lock(reg.mutex);
        --reg.removing;
        if (gone) note(reg, path, '-');
        else ++reg.left;
    }
    reg.changed.notify_all();
    return mount;
}

// Removes a directory whose owner may still be writing into it, or whose
// tool may be finishing a last write as it dies. Moved aside first, it can
// no longer be reached by its name; what still lands in it before the
// writers are gone is removed by the next attempt.
void remove_in_use(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path target = path;
    target += ".ending";
    std::filesystem::rename(path, target, error);
    if (error) target = path; // e.g. a file still open on Windows: removed where it is
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A mount inside is never gone through: the directory stays with it.
        if (remove_tree(target)) return;
        if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

TempDir TempDir::create() { return create_in(temp_directory()); }

TempDir TempDir::create_in(const std::filesystem::path& parent) {
    // The owner gives an absolute path, also for a relative TMPDIR, so that it
    // names the same directory for a child with another working directory.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::absolute(parent, error);
    if (error) throw Error::from_os(error.value());
    Registry& reg = registry();
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::filesystem::path path = base / detail::random_temp_name();
        // Created and recorded under the lock, so a removal of all either
        // sees the directory or runs before it exists and refuses it.
        std::lock_guard lock(reg.mutex);
        if (reg.closed) throw Error::custom("the process is ending; no new temporary directory is made");
        if (!reg.records.count(base)) {
            // First home here: what killed runs left is removed, and this
            // run's own record is made.
            detail::sweep_owner_records(base);
            const bool first = reg.records.empty();
            reg.records.emplace(base, detail::open_owner_record(base));
            if (first) std::atexit(close_records_at_exit);
        }
        // Listed before it exists: a sweep by another run, which spares every
        // home a live record lists, never sees the directory without its line.
        note(reg, path, '+');
        bool made = false;
        try {
            made = detail::make_private_directory(path);
        } catch (...) {
            note(reg, path, '-');
            throw;
        }
        if (made) {
            reg.live.insert(path);
            return TempDir(std::move(path));
        }
        note(reg, path, '-'); // someone else's
    }
    throw Error::custom("too many temporary files exist");
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) (void)release(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

std::optional<std::filesystem::path> TempDir::remove() noexcept {
    if (path_.empty()) return std::nullopt;
    std::filesystem::path path = std::move(path_);
    path_.clear();
    return release(path);
}

std::filesystem::path TempDir::keep() noexcept {
    std::filesystem::path kept = std::move(path_);
    path_.clear();
    // A kept directory is the user's now: an early end of the process leaves it too.
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.live.erase(kept) != 0 || reg.taken.erase(kept) != 0) note(reg, kept, '-');
    return kept;
}

TempDir::~TempDir() {
    if (!path_.empty()) (void)release(path_);
}

void close_owner_records() noexcept {
    Registry& reg = registry();
    // A process on its way out never waits: a thread busy with the registry
    // leaves the records to the next run.
    std::unique_lock lock(reg.mutex, std::try_to_lock);
    if (lock.owns_lock()) close_records(reg);
}

void remove_all_temp_dirs() noexcept {
    Registry& reg = registry();
    try {
        std::vector<std::filesystem::path> paths;
        {
            std::lock_guard lock(reg.mutex);
            reg.closed = true;
            paths.assign(reg.live.begin(), reg.live.end());
            reg.taken.merge(reg.live);
        }
        for (const std::filesystem::path& path : paths) remove_in_use(path);
    } catch (...) {
        // Out of memory: nothing more can be done here.
    }
    // An owner stuck for good must not keep the process from ending; one
    // that has begun its removal is waited for.
    std::unique_lock lock(reg.mutex);
    reg.changed.wait_for(lock, owners_grace, [&] { return reg.taken.empty(); });
    reg.changed.wait(lock, [&] { return reg.removing == 0; });
    // An owner still holding its directory may have made it anew meanwhile
    // (writing into it recreates it; a tool started under load takes its
    // time): removed once more, and what stays keeps the records, so that a
    // later run removes it.
    std::vector<std::filesystem::path> held;
    try {
        held.assign(reg.taken.begin(), reg.taken.end());
    } catch (...) {
        ++reg.left; // out of memory: the records stay
    }
    lock.unlock();
    std::size_t stayed = 0;
    for (const std::filesystem::path& path : held) {
        remove_tree(path);
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) ++stayed;
    }
    lock.lock();
    reg.left += stayed;
    reg.changed.wait(lock, [&] { return reg.removing == 0; });
    close_records(reg);
}

namespace detail {

namespace {

// Only names the owner could have made are ever removed: ".tmp" and six
// letters or digits, in the record's own folder.
bool is_home_name(std::string_view name) {
    static constexpr std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (name.size() != 10 || name.substr(0, 4) != ".tmp") return false;
    return name.substr(4).find_first_not_of(chars) == std::string_view::npos;
}

} // namespace

namespace {

// Calls `line(what, name)` for each line of a record that names a home.
template <typename F> void each_listed(std::string_view text, F line) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = text.substr(at, end - at);
        at = end + 1;
        if (entry.size() >= 2 && is_home_name(entry.substr(1))) line(entry[0], entry.substr(1));
    }
}

} // namespace

std::set<std::string, std::less<>> made_homes(std::string_view text) {
    std::set<std::string, std::less<>> made;
    each_listed(text, [&](char what, std::string_view name) {
        if (what == '+') made.emplace(name);
    });
    return made;
}

bool remove_listed_homes(const std::filesystem::path& parent, std::string_view text,
                         const std::set<std::string, std::less<>>& live) {
    std::set<std::string, std::less<>> homes;
    each_listed(text, [&](char what, std::string_view name) {
        if (what == '+') homes.emplace(name);
        else if (what == '-') homes.erase(std::string(name));
    });
    bool all_gone = true;
    for (const std::string& home : homes) {
        if (live.count(home) != 0) continue;
        // A home whose removal was cut short had been moved aside first, to
        // a name only this suite makes.
        for (const std::filesystem::path& path : {parent / home, parent / (home + ".ending")}) {
            if (!owned_by_current_user(path)) continue;
            remove_tree(path);
            std::error_code error;
            if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) all_gone = false;
        }
    }
    return all_gone;
}

} // namespace detail

} // namespace platform
