#pragma once
// Internal to confinement: deciding on a notified call, and (later) carrying
// out the calls the keeper makes on the tool's behalf. Everything here works
// on paths as the tool sees them: its /proc/self, its descriptors, its links.
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform::confine {

// Whether `path` is `folder` or lies beneath it; both absolute, resolved.
bool is_beneath(std::string_view path, std::string_view folder);
// The folder holding an absolute path; "/" for "/" itself.
std::string parent_of(const std::string& path);
// Whether something (a link too) has that name.
bool exists(const std::string& path);

// The file a descriptor of the process names (AT_FDCWD: its working folder):
// nullopt for an object with no path (a pipe, a socket) or a process that is
// gone.
std::optional<std::string> descriptor_path(pid_t pid, int fd);

// Resolves every link of an absolute path as the process would see it
// ("/proc/self" is its own); the last component's only when `follow`.
// nullopt when the path cannot lead to a file with a name (a pipe behind
// /dev/stdout), runs into too many links, or a folder on the way is missing.
std::optional<std::string> resolve(const std::string& path, bool follow, pid_t pid);

} // namespace platform::confine
