// The temporary-directory owner, the same on every platform; the naming,
// creation and removal primitives live in posix/ and windows/.
#include "platform/tempdir.h"

#include "platform/error.h"
#include "platform/tempdir_os.h"

namespace platform {

TempDir TempDir::create() { return create_in(temp_directory()); }

TempDir TempDir::create_in(const std::filesystem::path& parent) {
    // The owner gives an absolute path, also for a relative TMPDIR, so that it
    // names the same directory for a child with another working directory.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::absolute(parent, error);
    if (error) throw Error::from_os(error.value());
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::filesystem::path path = base / detail::random_temp_name();
        if (detail::make_private_directory(path)) return TempDir(std::move(path));
    }
    throw Error::custom("too many temporary files exist");
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) remove_tree(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

std::filesystem::path TempDir::keep() noexcept {
    std::filesystem::path kept = std::move(path_);
    path_.clear();
    return kept;
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

} // namespace platform
