#pragma once
// Whole-file reads and writes with the platform's error descriptions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Reads every byte. Throws platform::Error (e.g. for a missing file or a directory).
std::string read_file(const std::filesystem::path& path);
// Reads a file someone else made (a tool under test), with care: opening it
// never blocks (a named pipe) and opens nothing but a regular file (symbolic
// links are followed, then checked); at most `limit` bytes are read. Throws
// platform::Error: an OS error (code != 0, e.g. a missing file), or code 0
// with what stands there instead, worded to follow "PATH is ": "a named pipe
// (FIFO), not a regular file", "a directory, ...", "a character device, ...",
// "larger than the N bytes read from it at most".
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit);
// Creates or truncates the file and writes all bytes. Throws platform::Error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Bytes handed over in pieces: the function gives each piece to `put`, in
// order, so a large file is never held whole. Whatever the function throws
// passes through, after the writing's own clean-up.
using Put = std::function<void(std::string_view)>;
using Pieces = std::function<void(const Put& put)>;
void write_file(const std::filesystem::path& path, const Pieces& pieces);
// Creates the directory and missing parents. Throws platform::Error.
void create_directories(const std::filesystem::path& path);
// Renames a file, replacing whatever file has the new name. Throws platform::Error.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes the bytes to a new file of a unique name in the target's folder and
// renames it over the target, so a reader sees the old file or the whole new
// one. Throws platform::Error; the temporary file is then gone.
void replace_file(const std::filesystem::path& target, std::string_view bytes);
void replace_file(const std::filesystem::path& target, const Pieces& pieces);
// Where a report file named by the user really goes, symbolic links
// followed. A report never turns a device or a link into a plain file, and
// a link into an artifacts folder updates the file it points to.
struct ReportTarget {
    enum class Kind {
        file,          // a regular file or none yet: replaced whole, in its own folder
        write_through, // a device, FIFO or socket: opened and written, never replaced
        descriptor,    // one of the process's own descriptors (/dev/stdout): written to it
        directory,     // refused
    };
    Kind kind = Kind::file;
    std::filesystem::path path; // the final target (file, directory) or the path to open
    int descriptor = -1;        // Kind::descriptor
    bool exists = false;        // Kind::file: whether the file is there already
    std::uint64_t device = 0, inode = 0; // identity of what exists
};
// Follows the links of the path; a folder on the way that does not exist
// gives Kind::file with the path as given. Throws platform::Error.
ReportTarget resolve_report_target(const std::filesystem::path& path);
// Writes the whole report to the target as its kind says. A FIFO or device
// is opened without blocking and must be what the target was resolved to;
// a reader that does not come, or does not take it all, within a few seconds
// costs those seconds and an error. Throws platform::Error.
void write_report(const ReportTarget& target, std::string_view bytes);
// True when both resolutions of a path lead to the same place: a report
// file checked at the start of a run is written at its end only if the path
// still leads there.
bool same_report_target(const ReportTarget& then, const ReportTarget& now);
// A report file written a piece at a time for a whole run (the log file):
// a regular file is created or truncated; a FIFO, device or socket is opened
// without blocking (a FIFO waits a few seconds for a reader, then is
// refused) and held open, and what its reader has not taken yet is kept in
// order for later writes and for finish(). Throws platform::Error.
class ReportFile {
public:
    explicit ReportFile(const std::filesystem::path& path);
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    ~ReportFile();
    void write(std::string_view bytes);
    // Waits a few seconds at most for the reader to take what is left;
    // throws platform::Error saying how much it did not take.
    void finish();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::string pending_;
};
void write_report(const ReportTarget& target, const Pieces& pieces);
// True when both name one file, so that one report would overwrite the other.
bool same_report_file(const ReportTarget& a, const ReportTarget& b);
// Creates and removes a file of a unique name in the folder: throws
// platform::Error when the folder is missing, not a folder, or not writable.
void check_writable_folder(const std::filesystem::path& folder);
// True when something exists at the path (symbolic links followed).
bool exists(const std::filesystem::path& path) noexcept;
// A path as UTF-8 text for display, with the platform's separators.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

} // namespace platform
