// Removal of trees shaped against it, each in a child process of its own, run
// as an ordinary user (as root every permission check would pass) and with
// the limits the row needs; the test process keeps its own.
#include "platform/fs.h"
#include "platform/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class RemoveTree : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("nobody");
            if (user == nullptr) GTEST_SKIP() << "running as root without the user nobody to run as";
            uid_ = user->pw_uid;
            gid_ = user->pw_gid;
            fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::others_exec);
        }
        own_ = work_.path() / "own";
        platform::create_directories(own_);
        ASSERT_EQ(::chown(own_.c_str(), uid_, gid_), 0);
    }

    // Runs `body` in a child process as the ordinary user, with at most
    // `descriptors` open files when given; gives its exit status.
    int as_user(const std::function<int()>& body, rlim_t descriptors = 0) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
                ::_exit(120);
            const rlimit limit{descriptors, descriptors};
            if (descriptors != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(121);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    platform::TempDir work_ = platform::TempDir::create();
    fs::path own_; // the ordinary user's directory
    uid_t uid_ = ::geteuid();
    gid_t gid_ = ::getegid();
};

bool gone(const fs::path& path) {
    std::error_code error;
    return !fs::exists(fs::symlink_status(path, error));
}

void set_mode(const fs::path& path, unsigned mode) {
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

TEST_F(RemoveTree, DirectoriesClosedToTheirOwnerAtEveryLevel) {
    for (const unsigned mode : {0000u, 0100u, 0200u, 0300u, 0400u, 0500u, 0600u}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", mode);
        SCOPED_TRACE(std::string("mode ") + octal);
        const fs::path home = own_ / ("home" + std::to_string(mode));
        const int status = as_user([&] {
            platform::create_directories(home / "a" / "b");
            platform::write_file(home / "a" / "b" / "f", "x");
            platform::write_file(home / "f", "y");
            for (const fs::path& dir : {home / "a" / "b", home / "a", home}) set_mode(dir, mode);
            platform::remove_tree(home);
            return gone(home) ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(gone(home));
    }
}

TEST_F(RemoveTree, AChainDeeperThanTheDescriptorLimit) {
    const fs::path home = own_ / "home";
    const int status = as_user(
        [&] {
            // Made from descriptors: the path of the deepest level is too long.
            platform::create_directories(home);
            int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY);
            for (int level = 0; level < 1100 && fd >= 0; ++level) {
                if (level % 300 == 0) ::close(::openat(fd, "file", O_CREAT | O_WRONLY, 0600));
                if (::mkdirat(fd, "d", 0700) != 0) return 2;
                const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
                if (level % 400 == 0) ::fchmod(fd, 0500);
                ::close(fd);
                fd = next;
            }
            if (fd < 0) return 3;
            ::fchmod(fd, 0);
            ::close(fd);
            platform::remove_tree(home);
            return gone(home) ? 0 : 1;
        },
        64);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(gone(home));
}

// A leftover process of the tool swaps a closed directory with a hard link
// and a symbolic link to a file outside while the home is removed: the file's
// mode and contents never change.
TEST_F(RemoveTree, SwapsDuringRemovalNeverReachAFileOutside) {
    const fs::path outside = own_ / "outside";
    constexpr int pairs = 16;
    const int status = as_user([&] {
        platform::write_file(outside, "kept");
        set_mode(outside, 0600);
        for (int round = 0; round < 50; ++round) {
            const fs::path home = own_ / "home";
            platform::create_directories(home);
            for (int i = 0; i < pairs; ++i) {
                const std::string n = std::to_string(i);
                platform::create_directories(home / ("d" + n) / "e");
                platform::write_file(home / ("d" + n) / "e" / "f", "x");
                fs::create_hard_link(outside, home / ("h" + n));
                fs::create_symlink(outside, home / ("s" + n));
                set_mode(home / ("d" + n) / "e", 0);
                set_mode(home / ("d" + n), 0);
            }
            const int home_fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY);
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                for (unsigned k = 0; !stop; ++k) {
                    const std::string d = "d" + std::to_string(k % pairs);
                    const std::string other = (k / pairs % 2 ? "s" : "h") + std::to_string(k % pairs);
                    ::renameat2(home_fd, d.c_str(), home_fd, other.c_str(), RENAME_EXCHANGE);
                }
            });
            platform::remove_tree(home);
            stop = true;
            swapper.join();
            ::close(home_fd);
            platform::remove_tree(home);
            struct stat st;
            if (::stat(outside.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) return 1;
            if (platform::read_file(outside) != "kept") return 2;
            if (!gone(home)) return 3;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: the outside file's mode changed, 2: its contents, 3: the home stayed";
    EXPECT_EQ(platform::read_file(outside), "kept");
}

// Like rm --one-file-system: a file system mounted inside the home is not
// entered, so what it holds stays.
TEST_F(RemoveTree, AnotherFileSystemIsNotEntered) {
    const fs::path home = work_.path() / "home";
    platform::create_directories(home / "mnt");
    platform::write_file(home / "f", "x");
    if (::mount("golden", (home / "mnt").c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    platform::write_file(home / "mnt" / "kept", "kept");
    platform::remove_tree(home);
    EXPECT_TRUE(gone(home / "f"));
    EXPECT_EQ(platform::read_file(home / "mnt" / "kept"), "kept");
    ::umount((home / "mnt").c_str());
    platform::remove_tree(home);
    EXPECT_TRUE(gone(home));
}


// A mount the tool made in its home (as root it can) is never entered and
// nothing is deleted through it, even a bind mount of a folder from the same
// file system, whose device number is the home's own: the folder outside
// keeps its files, the home stays around the mount, and the removal names
// the mount. Each row runs in a child with a private mount namespace, so no
// mount is ever seen outside the test.
TEST(RemoveTreeMounts, NoMountIsEnteredAndTheHomeStaysAroundIt) {
    struct Row {
        const char* title;
        const char* mount_at; // relative to the home; "" is the home itself
        bool bind;            // a bind mount of the outside folder, else a tmpfs
    };
    const Row rows[] = {
        {"a folder from outside bound in, same file system", "a/b/mnt", true},
        {"a tmpfs", "mnt", false},
        {"the outside folder bound over the home itself", "", true},
    };
    platform::TempDir work = platform::TempDir::create();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const fs::path home = work.path() / "home";
        const fs::path outside = work.path() / "outside";
        platform::create_directories(home / "a" / "b" / "mnt");
        platform::create_directories(home / "mnt");
        platform::write_file(home / "a" / "f", "x");
        platform::create_directories(outside / "sub");
        platform::write_file(outside / "kept", "kept");
        platform::write_file(outside / "sub" / "kept", "kept");
        const fs::path target = *row.mount_at != 0 ? home / row.mount_at : home;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // 10: no private mount namespace here; 11: the mount failed.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(10);
            const int made = row.bind ? ::mount(outside.c_str(), target.c_str(), nullptr, MS_BIND, nullptr)
                                      : ::mount("golden", target.c_str(), "tmpfs", 0, nullptr);
            if (made != 0) ::_exit(11);
            if (!row.bind) platform::write_file(target / "kept", "kept");
            const std::optional<fs::path> left = platform::remove_tree(home);
            // 2: no mount named; 3: another one named; 4: the home went;
            // 5: what the mount holds went.
            if (!left) ::_exit(2);
            if (*left != target) ::_exit(3);
            if (gone(home)) ::_exit(4);
            if (gone(target / "kept")) ::_exit(5);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11)
            GTEST_SKIP() << "no private mount namespace or mount permitted here";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "2: no mount named, 3: another mount named, 4: the home went, 5: the mount's files went";
        EXPECT_EQ(platform::read_file(outside / "kept"), "kept");
        EXPECT_EQ(platform::read_file(outside / "sub" / "kept"), "kept");
        // The namespace is gone with the child: the home goes as a whole now.
        EXPECT_EQ(platform::remove_tree(home), std::nullopt);
        EXPECT_TRUE(gone(home));
        platform::remove_tree(outside);
    }
}

} // namespace
