#pragma once
// Names for the ways a process can end, for explanations of a tool's run.
#include <optional>
#include <string>

namespace platform {

// "SIGSEGV" for the platform's number of that signal; nullopt for a number
// it does not know, and always on Windows, which has no signals.
std::optional<std::string> signal_name(int signal);

} // namespace platform
