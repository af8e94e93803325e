// Removal of a tree that a hostile tool may have shaped, and may still be
// changing: a walk with an explicit stack (no recursion, whatever the depth),
// a bounded number of open descriptors, no symbolic link ever followed, no
// other mount entered (a bind mount of the same file system included), and
// permissions changed only on a descriptor of the directory itself, so that
// nothing outside the tree can be touched.
#include "platform/tempdir.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Directory descriptors kept open along the path; deeper levels are closed
// and re-opened through ".." on the way back up.
constexpr std::size_t max_open_levels = 32;
// A directory is read again while the previous reading removed something, as
// entries can be skipped while their neighbours go; a bound keeps a tool that
// keeps creating files from holding the walk for ever.
constexpr int max_passes = 4;
// Going back up found a directory moved: the walk starts over from the top.
constexpr int max_restarts = 8;

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct Entry {
    std::string name;
    bool directory; // known to be one; otherwise it is unlinked first
};

struct Level {
    std::string name; // in the parent level
    Identity id;
    DIR* dir = nullptr; // null while closed to save descriptors
    std::vector<Entry> pending;
    int passes = 0;
    bool removed_any = false;
};

#ifdef STATX_MNT_ID
// statx's mount id of the descriptor, where the kernel gives one.
std::optional<std::uint64_t> statx_mount_id(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0)
        return stx.stx_mnt_id;
    return std::nullopt;
}
#else
std::optional<std::uint64_t> statx_mount_id(int) { return std::nullopt; }
#endif

// The mount a descriptor lies on: statx's mount id, else the "mnt_id" line
// of /proc/self/fdinfo (the same ids as /proc/self/mountinfo), else nothing,
// and the device number alone tells mounts apart.
std::optional<std::uint64_t> mount_id(int fd) {
    if (const auto id = statx_mount_id(fd)) return id;
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
    const int info_fd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
    if (info_fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(info_fd, buffer, sizeof buffer - 1);
    ::close(info_fd);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    const char* line = std::strstr(buffer, "mnt_id:");
    unsigned long long id = 0;
    if (line == nullptr || std::sscanf(line, "mnt_id: %llu", &id) != 1) return std::nullopt;
    return id;
}

// Where a directory lies: its file system, and the mount it was reached on.
struct Place {
    dev_t dev = 0;
    std::optional<std::uint64_t> mount;
    // Another mount: an ordinary directory of the home never is one. Mount
    // ids are compared where both are known, devices always.
    bool differs_from(const Place& other) const {
        if (dev != other.dev) return true;
        return mount && other.mount && *mount != *other.mount;
    }
};

Place place_of(int fd, const struct stat& st) { return {st.st_dev, mount_id(fd)}; }

int level_fd(const Level& level) { return level.dir != nullptr ? ::dirfd(level.dir) : -1; }

void close_level(Level& level) {
    if (level.dir != nullptr) ::closedir(level.dir);
    level.dir = nullptr;
}

// Lists the directory once, from its start.
void read_entries(Level& level) {
    ::rewinddir(level.dir);
    level.pending.clear();
    while (const dirent* entry = ::readdir(level.dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        level.pending.push_back({std::string(name), entry->d_type == DT_DIR});
    }
}

// Gives the directory's owner read, write and search permission through the
// descriptor, so that whatever is found under that name, only this directory
// changes.
void open_up(int fd, const struct stat& st) {
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

// Opening up a directory that cannot be read, through a descriptor of its
// own: done (`fd`, -1 when it failed), or left to go by the name, as `seen`
// shows the directory.
struct OpenedUp {
    bool by_name;
    int fd;
};

#ifdef O_PATH
OpenedUp open_up_by_descriptor(int parent, const char* name, struct stat& seen) {
    // A path descriptor needs no permission on the directory itself, and
    // O_DIRECTORY refuses a hard link to a file swapped in under the name.
    const int path_fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) return {false, -1};
    if (::fstat(path_fd, &seen) != 0) {
        ::close(path_fd);
        return {false, -1};
    }
    // The /proc link of the descriptor names exactly that inode; a rename of
    // the name meanwhile does not matter.
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    const mode_t mode = (seen.st_mode & 07777) | S_IRWXU;
    if (::chmod(self.c_str(), mode) == 0) {
        const int fd = ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(path_fd);
        return {false, fd};
    }
    const int chmod_error = errno;
    ::close(path_fd);
    // No /proc: the check by name.
    return {chmod_error == ENOENT, -1};
}
#else
OpenedUp open_up_by_descriptor(int parent, const char* name, struct stat& seen) {
    return {::fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) == 0, -1};
}
#endif

// Opens `name` in `parent` as a directory without following a symbolic link;
// one without read permission is opened up first. Gives -1 when there is no
// directory (errno ENOTDIR or ELOOP when something else stands there).
int open_directory(int parent, const char* name) {
    int fd = ::openat(parent, name, dir_flags);
    if (fd >= 0 || errno != EACCES) return fd;
    struct stat seen;
    const OpenedUp up = open_up_by_descriptor(parent, name, seen);
    if (!up.by_name) return up.fd;
    // Without /proc or path descriptors the change goes by name, only while
    // the entry is still the directory that was seen; a swap in the moment
    // between the check and the change is the one thing this cannot exclude.
    struct stat now;
    if (::fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(now.st_mode) ||
        identity_of(now) != identity_of(seen))
        return -1;
    if (::fchmodat(parent, name, (now.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    fd = ::openat(parent, name, dir_flags);
    if (fd < 0) return -1;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || identity_of(opened) != identity_of(seen)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Walk {
public:
    explicit Walk(std::string top) : top_(std::move(top)) {}

    ~Walk() {
        for (Level& level : stack_) close_level(level);
    }

    void run() {
        top_place_.mount = parent_place();
        for (int restart = 0; restart <= max_restarts; ++restart)
            if (pass_over_tree()) return;
    }

    const std::optional<std::string>& mount_left() const { return mount_left_; }

private:
    // Walks from the top; false when it has to start over.
    bool pass_over_tree() {
        for (Level& level : stack_) close_level(level);
        stack_.clear();
        open_levels_ = 0;
        // Level 0 stands for the directory that holds the top: the top is
        // reached from the working directory by its whole path.
        Level base;
        base.pending.push_back({top_, false});
        base.passes = max_passes;
        stack_.push_back(std::move(base));
        while (!stack_.empty()) {
            Level& level = stack_.back();
            if (!level.pending.empty()) {
                Entry entry = std::move(level.pending.back());
                level.pending.pop_back();
                visit(entry);
            } else if (level.removed_any && level.passes < max_passes) {
                level.removed_any = false;
                ++level.passes;
                read_entries(level);
            } else if (stack_.size() == 1) {
                return true;
            } else if (!leave()) {
                return false;
            }
        }
        return true;
    }

    int fd_of(std::size_t index) const { return index == 0 ? AT_FDCWD : level_fd(stack_[index]); }

    // One entry of the deepest level: removed when it is not a directory,
    // entered when it is.
    void visit(const Entry& entry) {
        const std::size_t index = stack_.size() - 1;
        const int parent = fd_of(index);
        const char* name = entry.name.c_str();
        if (!entry.directory) {
            if (::unlinkat(parent, name, 0) == 0) {
                stack_[index].removed_any = true;
                return;
            }
            if (errno != EISDIR && errno != EPERM) return;
        }
        int fd = open_directory(parent, name);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && close_ancestors()) fd = open_directory(parent, name);
        if (fd < 0) {
            // Replaced by a file or a symbolic link meanwhile: that goes itself.
            if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(parent, name, 0) == 0)
                stack_[index].removed_any = true;
            return;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return;
        }
        const Place place = place_of(fd, st);
        if (index == 0) {
            if (home_ && *home_ != identity_of(st)) {
                ::close(fd); // the top was replaced between two passes
                return;
            }
            home_ = identity_of(st);
            // Something mounted over the top itself: what shows there is
            // another tree, not the home.
            if (top_place_.mount && place.differs_from(*top_place_.mount)) {
                note_mount(entry.name);
                ::close(fd);
                return;
            }
            home_place_ = place;
        } else if (place.differs_from(home_place_)) {
            // Another mount (a file system, or a bind mount of a folder from
            // elsewhere): left as it is, and so is every directory above it.
            note_mount(path_of(index, entry.name));
            ::close(fd);
            return;
        }
        open_up(fd, st); // not ours to change: what cannot go stays
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        Level child;
        child.name = entry.name;
        child.id = identity_of(st);
        child.dir = dir;
        stack_.push_back(std::move(child));
        ++open_levels_;
        read_entries(stack_.back());
        // Past the budget the parent is closed; ".." finds it again later.
        if (open_levels_ > max_open_levels && index > 0) {
            close_level(stack_[index]);
            --open_levels_;
        }
    }

    // The deepest level is done: removes it from its parent, re-opening the
    // parent first if it was closed. False when the parent is no longer the
    // directory seen on the way down.
    bool leave() {
        Level done = std::move(stack_.back());
        stack_.pop_back();
        const std::size_t parent_index = stack_.size() - 1;
        Level& parent = stack_[parent_index];
        if (parent_index > 0 && parent.dir == nullptr) {
            const int fd = ::openat(::dirfd(done.dir), "..", dir_flags);
            struct stat st;
            if (fd >= 0 && ::fstat(fd, &st) == 0 && identity_of(st) == parent.id)
                parent.dir = ::fdopendir(fd);
            else if (fd >= 0)
                ::close(fd);
            if (parent.dir == nullptr) {
                close_level(done);
                --open_levels_;
                return false;
            }
            ++open_levels_;
        }
        close_level(done);
        --open_levels_;
        if (::unlinkat(fd_of(parent_index), done.name.c_str(), AT_REMOVEDIR) == 0) parent.removed_any = true;
        return true;
    }

    // Out of descriptors: closes every level but the deepest; false when
    // there was none to close.
    bool close_ancestors() {
        bool closed = false;
        for (std::size_t i = 1; i + 1 < stack_.size(); ++i) {
            if (stack_[i].dir == nullptr) continue;
            close_level(stack_[i]);
            --open_levels_;
            closed = true;
        }
        return closed;
    }

    // The place of the directory that holds the top, to find a mount over the
    // top itself; none when that directory cannot be opened.
    std::optional<Place> parent_place() const {
        std::string parent = top_;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const std::size_t slash = parent.rfind('/');
        if (slash == std::string::npos) parent = ".";
        else parent.resize(slash == 0 ? 1 : slash);
        const int fd = ::open(parent.c_str(), dir_flags & ~O_NOFOLLOW);
        if (fd < 0) return std::nullopt;
        struct stat st;
        std::optional<Place> place;
        if (::fstat(fd, &st) == 0) place = place_of(fd, st);
        ::close(fd);
        return place;
    }

    // The path of an entry of the level at `index`, for the note.
    std::string path_of(std::size_t index, const std::string& name) const {
        std::string path = top_;
        for (std::size_t i = 2; i <= index; ++i) path += "/" + stack_[i].name;
        return path + "/" + name;
    }

    void note_mount(const std::string& path) {
        if (!mount_left_) mount_left_ = path;
    }

    struct TopPlace {
        std::optional<Place> mount;
    };

    std::string top_;
    TopPlace top_place_;
    Place home_place_;
    std::optional<std::string> mount_left_;
    std::vector<Level> stack_;
    std::size_t open_levels_ = 0;
    std::optional<Identity> home_;
};

} // namespace

std::optional<std::filesystem::path> remove_tree(const std::filesystem::path& path) noexcept {
    try {
        Walk walk(path.native());
        walk.run();
        if (walk.mount_left()) return std::filesystem::path(*walk.mount_left());
    } catch (...) {
        // Out of memory: whatever is left stays.
    }
    return std::nullopt;
}

} // namespace platform
