/*
 * Keeps bytes in a temporary file without a name, which the kernel frees once its last descriptor
 * is closed. Appends go to offset size_, the count of bytes written so far, while reads bring
 * their own offset. Neither moves the descriptor's file position, so the two can be mixed freely.
 */
#include "platform/spill.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "platform/error.h"
#include "platform/tempdir.h"

namespace platform {

SpillFile SpillFile::create() {
    std::string pattern = (temp_directory() / ".spillXXXXXX").string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw Error::from_os(errno);
    // Nameless from here on: nothing to remove on any way out.
    if (unlink(pattern.c_str()) != 0) {
        // Saved first, since close may overwrite errno.
        const int code = errno;
        ::close(fd);
        throw Error::from_os(code);
    }
    return SpillFile(fd);
}

void SpillFile::close() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    // Makes a second close do nothing.
    handle_ = -1;
}

void SpillFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(),
                                   static_cast<off_t>(size_));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::from_os(errno);
        }
        // Nothing taken and no error: a full file system by another name.
        if (n == 0) throw Error::from_os(ENOSPC);
        // A write may be partial: if 4 of 10 bytes are taken, size_ grows by 4 and the loop writes
        // the other 6 there.
        size_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t SpillFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        // Can be less than size, and is 0 at or past the end.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw Error::from_os(errno);
    }
}

} // namespace platform
