#pragma once
// What each platform supplies to the shared temporary-directory owner.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::detail {

// ".tmp" followed by six random letters and digits.
std::string random_temp_name();

// Creates the directory, private to the user. Returns false when the name is
// taken; throws platform::Error for any other failure.
bool make_private_directory(const std::filesystem::path& path);

// A file in a temporary directory that lists the directories one process
// made there ("+NAME" when made, "-NAME" when removed or kept), locked for
// as long as that process runs. A later process tells a dead owner from a
// live one by the lock alone, never by a process id that may be reused.
struct OwnerRecord {
    std::intptr_t handle = -1;
    std::filesystem::path path;
};

// Creates and locks a record in `parent`; nothing when that cannot be done
// (the directories are then made without one).
std::optional<OwnerRecord> open_owner_record(const std::filesystem::path& parent) noexcept;
void append_owner_record(const OwnerRecord& record, std::string_view line) noexcept;
// Deletes the record and lets go of its lock.
void close_owner_record(const OwnerRecord& record) noexcept;
// Removes what the records in `parent` of owners that no longer run still
// list, and those records; a record whose owner runs is not touched.
void sweep_owner_records(const std::filesystem::path& parent) noexcept;

// Shared by both sweeps: removes from `parent` what a dead owner's record
// text still lists, and the half-removed ".ending" copy of any home it made.
// Only names this suite makes (".tmp" and six letters or digits) are
// touched. Throws only std::bad_alloc.
void remove_listed_homes(const std::filesystem::path& parent, std::string_view record_text);

} // namespace platform::detail
