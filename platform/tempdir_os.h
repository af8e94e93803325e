#pragma once
// What each platform supplies to the shared temporary-directory owner.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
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
// list, and those records; a record whose owner runs is not touched, and no
// home it lists is removed, whatever another record says. A record larger
// than owner_record_limit is left alone.
void sweep_owner_records(const std::filesystem::path& parent) noexcept;

// Homes are short lines: a record is read up to this many bytes at most.
constexpr std::size_t owner_record_limit = 1u << 20;

// The homes a record's text lists as made ("+NAME"), each once.
std::set<std::string, std::less<>> made_homes(std::string_view record_text);

// Shared by both sweeps: removes from `parent` what a dead owner's record
// text still lists (made and never marked removed or kept), and the
// half-removed ".ending" copy of such a home, skipping the homes in `live`
// (listed by records whose owners run). Only names this suite makes (".tmp"
// and six letters or digits) are touched, and only what the current user
// owns. Returns whether all of that is gone (else the record is kept for
// another try). Throws only std::bad_alloc.
bool remove_listed_homes(const std::filesystem::path& parent, std::string_view record_text,
                         const std::set<std::string, std::less<>>& live);

// Whether something exists at the path (not followed) and belongs to the
// user this process runs as.
bool owned_by_current_user(const std::filesystem::path& path) noexcept;

} // namespace platform::detail
