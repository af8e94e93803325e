/*
 * Reads, writes, creates and renames files through Win32 calls, throwing an Error when one fails;
 * exists answers false instead. A report is written in two steps: resolve_report_target finds out
 * what a path leads to, and write_report then replaces that file or writes straight into a device.
 * ReportFile is the other way to write one, holding its handle open between writes. The writers
 * here share one loop that carries on after short writes, and the readers go on until a read
 * returns no bytes.
 */
#include "platform/fs.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/windows/wide.h"

#include <cwctype>

namespace platform {

namespace {

// Must be the first thing after the failed call, before another one changes the last error.
[[noreturn]] void throw_last_error() { throw Error::from_os(static_cast<int>(GetLastError())); }

bool is_directory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Without the verbatim prefix GetFinalPathNameByHandleW puts on drive and UNC paths.
std::wstring without_verbatim_prefix(std::wstring path) {
    // The prefix has eight characters; cutting seven keeps its last backslash, so
    // "\\?\UNC\server\share" becomes "\\server\share".
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
    // "\\?\C:\x" becomes "C:\x". A volume path such as "\\?\Volume{...}\x" has no colon there and
    // keeps its prefix, without which it would not name the same place.
    if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() > 5 && path[5] == L':') return path.substr(4);
    return path;
}

// WriteFile takes at most a DWORD of bytes at a time, and may write fewer.
void write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD n = bytes.size() < 0x40000000 ? static_cast<DWORD>(bytes.size()) : 0x40000000;
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), n, &written, nullptr)) throw_last_error();
        // No progress without an error would loop for ever.
        if (written == 0) throw Error::from_os(ERROR_WRITE_FAULT);
        bytes.remove_prefix(written);
    }
}

std::wstring lowered(std::wstring text) {
    // Goes by single UTF-16 units and follows the C locale. The result serves for comparing names,
    // not for opening files.
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

} // namespace

// Besides the kind, a target carries the identity that same_report_file compares: the volume's
// serial number and the file's index on it.
ReportTarget resolve_report_target(const std::filesystem::path& path) {
    ReportTarget target;
    target.path = path;
    // Opening follows links; devices (NUL, CON) answer as character files.
    win::Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            // A missing file is no error, as the report will create it. The absolute path keeps
            // its meaning if the working directory changes later, and lets two missing targets be
            // compared.
            target.path = std::filesystem::absolute(path);
            return target;
        }
        throw Error::from_os(static_cast<int>(error));
    }
    const DWORD type = GetFileType(handle.get());
    if (type != FILE_TYPE_DISK) {
        target.kind = ReportTarget::Kind::write_through;
        return target;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info)) throw_last_error();
    target.exists = true;
    target.device = info.dwVolumeSerialNumber;
    // The halves join into one 64-bit number: high 1 and low 2 give 0x100000002.
    target.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        target.kind = ReportTarget::Kind::directory;
        return target;
    }
    // These are the attributes of the path itself, while the handle has already followed any link.
    // Only here can the link be seen.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A link: the file it leads to is the one replaced.
        std::wstring final_path(MAX_PATH, L'\0');
        DWORD n = GetFinalPathNameByHandleW(handle.get(), final_path.data(),
                                            static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
        // When the buffer is too small, the call returns the size needed including the nul;
        // otherwise it returns the length without it. A path of 300 characters returns 301 against
        // 260, the buffer grows to 302, and the second call returns 300.
        if (n >= final_path.size()) {
            final_path.resize(n + 1);
            n = GetFinalPathNameByHandleW(handle.get(), final_path.data(),
                                          static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
        }
        if (n == 0 || n >= final_path.size()) throw_last_error();
        final_path.resize(n);
        target.path = std::filesystem::path(without_verbatim_prefix(final_path));
    }
    return target;
}

void write_report(const ReportTarget& target, const Pieces& pieces) {
    switch (target.kind) {
    case ReportTarget::Kind::file: replace_file(target.path, pieces); return;
    case ReportTarget::Kind::directory: throw Error::from_os(ERROR_DIRECTORY);
    case ReportTarget::Kind::descriptor:
    case ReportTarget::Kind::write_through: break;
    }
    // OPEN_EXISTING neither creates nor empties anything: the target is a device or pipe that was
    // there when it was resolved.
    win::Handle file(CreateFileW(target.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw_last_error();
    // The report arrives in pieces and each is written as it comes, so it need not be in memory
    // whole.
    pieces([&](std::string_view bytes) { write_all(file.get(), bytes); });
}

// Windows has no FIFO that a writer can wait on for ever: a plain handle.
ReportFile::ReportFile(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW fails with INVALID_HANDLE_VALUE, not null. Throwing here keeps that value out of
    // handle_, so the destructor needs to test only for null.
    if (file == INVALID_HANDLE_VALUE) throw_last_error();
    handle_ = file;
}

ReportFile::~ReportFile() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

void ReportFile::write(std::string_view bytes) { write_all(static_cast<HANDLE>(handle_), bytes); }

// write keeps nothing back, so there is nothing to flush; the destructor closes the handle.
void ReportFile::finish() {}

bool same_report_file(const ReportTarget& a, const ReportTarget& b) {
    // Devices never count as the same file, so two reports may both go to NUL.
    if (a.kind != ReportTarget::Kind::file || b.kind != ReportTarget::Kind::file) return false;
    // Identity finds one file under two spellings, through a link or through a hard link, where
    // comparing paths would not.
    if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
    // Files not made yet have only their names: "C:\out\.\R.xml" and "c:\out\r.xml" are the same.
    // An existing file and a missing one are different.
    return !a.exists && !b.exists &&
           lowered(a.path.lexically_normal().native()) == lowered(b.path.lexically_normal().native());
}

std::string read_file(const std::filesystem::path& path) {
    // A directory cannot be opened this way: it fails with "Access is denied".
    win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw_last_error();
    std::string bytes;
    LARGE_INTEGER size;
    // The size only saves reallocations. The loop below reads to the real end, even if the size is
    // unknown or changes.
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
        bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) throw_last_error();
        if (got == 0) return bytes;
        bytes.append(buffer, got);
    }
}

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    // Backup semantics open a directory too, so that it can be told apart;
    // a device or a pipe has another file type than a disk file.
    win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) throw_last_error();
    // Tested before any read, since reading from a pipe could wait for its writer.
    const DWORD type = GetFileType(file.get());
    if (type == FILE_TYPE_PIPE) throw Error::custom("a named pipe, not a regular file");
    if (type != FILE_TYPE_DISK) throw Error::custom("a device, not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) throw_last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw Error::custom("a directory, not a regular file");
    const std::string too_large = "larger than the " + std::to_string(limit) + " bytes read from it at most";
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // Refused before the reserve, so an oversized file costs no memory. A file of exactly the
    // limit passes.
    if (size > limit) throw Error::custom(too_large);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
        // One byte past the limit tells a file that grew beyond it; capped at
        // the buffer first, so that the largest limit does not wrap.
        const std::uint64_t left = limit - std::min<std::uint64_t>(limit, bytes.size());
        // With a limit of 100 and 100 bytes read, left is 0 and room is 1: getting nothing means
        // the end, getting a byte means the file grew. Room is at least 1, so a result of 0 is not
        // just an empty request, and at most 65536, the whole buffer.
        const DWORD room = static_cast<DWORD>(std::min<std::uint64_t>(left, sizeof buffer - 1)) + 1;
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, room, &got, nullptr))
            throw_last_error();
        if (got == 0) return bytes;
        bytes.append(buffer, got);
        if (bytes.size() > limit) throw Error::custom(too_large);
    }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // CREATE_ALWAYS empties an existing file at once. Others may open it for reading meanwhile,
    // but not for writing.
    win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw_last_error();
    write_all(file.get(), bytes);
}

void write_file(const std::filesystem::path& path, const Pieces& pieces) {
    win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw_last_error();
    // If pieces throws, the handle is still closed, and the file keeps what was written up to
    // then.
    pieces([&](std::string_view bytes) { write_all(file.get(), bytes); });
}

void create_directories(const std::filesystem::path& path) {
    if (path.empty()) throw Error::from_os(ERROR_PATH_NOT_FOUND);
    const std::wstring& native = path.native();
    // The deepest directory is tried first and parents only when missing. For "C:\a\b\c" with just
    // "C:\a" there, c fails, the recursive call makes b, and c is tried again.
    if (CreateDirectoryW(native.c_str(), nullptr)) return;
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
        const std::filesystem::path parent = path.parent_path();
        // Ends the recursion: a single relative name has an empty parent, and a root is its own
        // parent.
        if (parent.empty() || parent == path) throw Error::from_os(static_cast<int>(error));
        // The qualified name is needed: the argument's type would also bring in
        // std::filesystem::create_directories and make the call ambiguous.
        platform::create_directories(parent);
        if (CreateDirectoryW(native.c_str(), nullptr)) return;
        error = GetLastError();
    }
    // Made meanwhile by someone else, or there already: fine when a directory.
    if ((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && is_directory(native)) return;
    throw Error::from_os(static_cast<int>(error));
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through returns only once the move is on disk. Copying is not allowed, so a move to
    // another volume fails.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw_last_error();
}

bool exists(const std::filesystem::path& path) noexcept {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // Without a reparse point the attributes already prove that the path exists.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // A link exists when its target does: opening follows it.
    win::Handle target(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // A sharing violation also means yes: the target is there, but someone has it open in a way
    // that bars us.
    return static_cast<bool>(target) || GetLastError() == ERROR_SHARING_VIOLATION;
}

std::string path_to_utf8(const std::filesystem::path& path) {
    std::wstring text = path.native();
    // Both separators come out alike, so "out/report.xml" reads "out\report.xml".
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    return win::narrow_lossy(text);
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win::widen(text)); }

} // namespace platform
