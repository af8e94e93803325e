#pragma once
// The process's arguments and environment as UTF-8.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The process's arguments, the program path first, each converted to UTF-8;
// an argument that is not valid Unicode is std::nullopt. Read from the
// process itself (main's argv is not needed).
std::vector<std::optional<std::string>> process_args();

// The variable's value; std::nullopt when it is absent or not valid Unicode.
std::optional<std::string> env_var(std::string_view name);

// True when the variable is set to a value that is not valid Unicode, which
// env_var gives as std::nullopt: the caller refuses it rather than take it
// for absent.
bool env_var_not_unicode(std::string_view name);

// The variable's value for a path: on POSIX its bytes as they are, valid
// UTF-8 or not (a file name is any bytes there); on Windows as env_var, so
// std::nullopt also for a value that is not valid Unicode, from which no
// path can be formed. std::nullopt when absent.
std::optional<std::string> env_var_path(std::string_view name);

// The names of the variables set in the environment that begin with
// `prefix`, as bytes. On Windows, where a name matches whatever its case,
// they are compared and given in upper case.
std::vector<std::string> env_names_with_prefix(std::string_view prefix);

// The running program's own file, absolute, links resolved; std::nullopt
// when the system does not say. An installed suite finds its data beside it.
std::optional<std::filesystem::path> program_path();

// This machine's host name as UTF-8 (the DNS host name on Windows); empty
// when the system does not give one. For the reports a CI shows.
std::string host_name();

// Ends the process at once with the status, without running static
// destructors or waiting for other threads. All our output is unbuffered.
[[noreturn]] void exit_now(int status);

// Process-wide set-up done once at start: ignore SIGPIPE on POSIX (write
// errors are reported instead), UTF-8 console output on Windows.
void init_process();

} // namespace platform
