#pragma once
// Running the built suite as an ordinary user (Linux): as root, through
// setpriv as the user nobody; as anyone else, as that user.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/process.h"

namespace selftest {

struct OrdinaryUser {
    uid_t uid;
    gid_t gid;
    std::vector<std::string> prefix; // the words before the program; none when we are that user
};

// Nothing when the test runs as root and has no user nobody or no setpriv.
inline std::optional<OrdinaryUser> ordinary_user() {
    if (::geteuid() != 0) return OrdinaryUser{::geteuid(), ::getegid(), {}};
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
    return OrdinaryUser{user->pw_uid, user->pw_gid,
                        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                         "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"}};
}

// Whether the user can run each program in `programs` and read each file
// in `files` where they lie (a build tree inside a folder only its owner
// may enter cannot be used by another user).
inline bool can_use(const OrdinaryUser& user, const std::vector<std::string>& programs,
                    const std::vector<std::string>& files) {
    if (user.prefix.empty()) return true;
    platform::Command command;
    command.program = user.prefix.front();
    command.args.assign(user.prefix.begin() + 1, user.prefix.end());
    command.args.push_back("/usr/bin/test");
    bool first = true;
    for (const auto& [test, paths] : {std::pair{"-x", &programs}, std::pair{"-r", &files}}) {
        for (const std::string& path : *paths) {
            if (!first) command.args.push_back("-a");
            first = false;
            command.args.push_back(test);
            command.args.push_back(path);
        }
    }
    platform::RunLimits limits;
    limits.timeout = std::chrono::seconds(30);
    return platform::run_process(command, limits).status.code == 0;
}

} // namespace selftest
