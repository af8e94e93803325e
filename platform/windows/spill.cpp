/*
 * Holds bytes in a temporary file that disappears with its handle. Creation opens a new, unshared
 * file under a random name. Appends go to the offset in size_ and advance it, while reads name
 * their own offset. Both pass it in an OVERLAPPED, so neither depends on the file pointer.
 */
#include "platform/spill.h"

#include <utility>

#include "platform/error.h"
#include "platform/tempdir.h"
#include "platform/tempdir_os.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

[[noreturn]] void throw_last_error() { throw Error::from_os(static_cast<int>(GetLastError())); }

} // namespace

SpillFile SpillFile::create() {
    const std::filesystem::path folder = temp_directory();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = folder / (".spill" + detail::random_temp_name());
        // Deleted by the system when the last handle closes, also when the
        // process is ended from outside; no other process may open it.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) return SpillFile(reinterpret_cast<std::intptr_t>(h));
        // Only a name collision earns another try.
        if (GetLastError() != ERROR_FILE_EXISTS) throw_last_error();
    }
    throw Error::custom("too many temporary files exist");
}

void SpillFile::close() noexcept {
    // -1 is INVALID_HANDLE_VALUE as an integer, so closing twice does nothing.
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
}

void SpillFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        OVERLAPPED at{};
        // The offset is split in halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(size_);
        at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
        // The count must fit a DWORD; 2.5 GiB takes writes of 1, 1 and 0.5 GiB.
        const DWORD want = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        const BOOL ok = WriteFile(as_handle(handle_), bytes.data(), want, &written, &at);
        // What was taken before an error counts, so the size stays exact.
        size_ += written;
        bytes.remove_prefix(written);
        if (!ok) throw_last_error();
        // Without progress the loop would never end.
        if (written == 0) throw Error::from_os(ERROR_DISK_FULL);
    }
}

// May give fewer bytes than asked, at the file's end or above 1 GiB.
std::size_t SpillFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD read = 0;
    if (!ReadFile(as_handle(handle_), buffer, want, &read, &at)) {
        // With an explicit offset, reading from the end onwards fails instead of giving zero
        // bytes.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw_last_error();
    }
    return read;
}

} // namespace platform
