// A scriptable stand-in for the tool under test, for the suite's own
// end-to-end tests: each run does what the script named by FAKE_QUORL_SCRIPT
// says for its subcommand (the word after "live"), so a test can give the
// suite exactly the fault it wants to see reported.
//
// Script: one directive a line; "#" starts a comment line. A line "[word]"
// opens the section for that subcommand, "[*]" the one for any other word;
// only the first matching section runs, its directives in order.
//
//   out TEXT                 write TEXT to standard output
//   err TEXT                 write TEXT to standard error
//   err-fill N               write N bytes of 'e' to standard error
//   out-fill N               write N bytes to standard output: byte i is i % 251
//   write BASE PATH TEXT     create or replace BASE/PATH with TEXT
//   mkdir BASE PATH          create BASE/PATH with its parents
//   log FILE                 record arguments, environment, working directory
//                            and the home's files as found at start
//   read-stdin               read standard input to its end (logged as a size)
//   exit CODE | kill | abort end now: with CODE, by SIGKILL, or by abort()
//
// For runs that must be stopped from outside:
//
//   sleep SECONDS            sleep that long (a tool that hangs)
//   flood-out                write "flood NNNNNNNN\n" lines (numbered from 0)
//                            to standard output without end
//   grandchild PIDFILE       start a background grandchild that keeps the
//                            output pipes, ignores SIGTERM and never ends; it
//                            writes its process id to PIDFILE (whole, at once)
//   detached PIDFILE         the same, from a session of its own (setsid) on
//                            POSIX, a detached process on Windows
//   daemon DIR               start a daemon that holds none of the tool's
//                            streams (double fork, setsid, streams on
//                            /dev/null on POSIX; a detached process that
//                            inherits no handle and first tries to break
//                            away from the job on Windows), ignores SIGTERM
//                            and rewrites its home every few milliseconds
//                            ("daemon/beat" in HOME, recreated when removed);
//                            it writes its process id to DIR/daemon-PID
//
// Shapes that make a home hard to remove:
//   chmod BASE PATH MODE     set the permissions of BASE/PATH (octal; PATH "."
//                            is BASE itself)
//   nest BASE PATH DEPTH     a chain of DEPTH directories named "d" in BASE/PATH,
//                            made one level at a time, so any depth is possible
//   link BASE PATH TARGET    BASE/PATH becomes a hard link to TARGET
//   symlink BASE PATH TARGET BASE/PATH becomes a symbolic link to TARGET
//   bind BASE PATH SOURCE    bind-mounts the folder (or file) SOURCE on BASE/PATH
//                            (POSIX, as root, in the mount namespace the test made)
//   immutable BASE PATH      marks BASE/PATH immutable (Linux, as root, on a file
//                            system that has the flag)
//
// Things that are not regular files where the suite reads one:
//   fifo BASE PATH           BASE/PATH becomes a named pipe (POSIX)
//   fill BASE PATH SIZE      BASE/PATH becomes a file of SIZE bytes (sparse)
//
// For runs that end early while another tool still runs:
//
//   wait-file PATH           wait until PATH exists
//
// For output held from outside the run (POSIX):
//
//   send-out PATH            hand standard output to the process listening
//                            on the unix socket PATH (SCM_RIGHTS) and wait
//                            for its one-byte answer that it holds it
//
// BASE is home (HOME), vesk (VESK_HOME) or cwd. TEXT takes the escapes \n,
// \r, \t, \0, \\ and \xHH, so ill-formed UTF-8 and NUL bytes can be written.
// Without an exit directive the run ends with 0. Without a script, or with
// no section for the word, the run says so on standard error and exits 97.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "selftest/common/fake_script.h"

#include <chrono>
#include <cstdint>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            if (i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            }
            break;
        default: out += c;
        }
    }
    return out;
}

// Log values are written escaped, as scripts are, so one record stays on one line.
using selftest::esc;

std::string env_or(std::string_view name, std::string_view absent) {
    auto value = platform::env_var(name);
    return value ? *value : std::string(absent);
}

fs::path base_dir(std::string_view base) {
    if (base == "home") return platform::path_from_utf8(env_or("HOME", ""));
    if (base == "vesk") return platform::path_from_utf8(env_or("VESK_HOME", ""));
    if (base == "cwd") return fs::current_path();
    throw std::runtime_error("unknown base " + std::string(base));
}

// Everything under the home, relative and sorted; directories end in "/".
std::vector<std::string> home_files() {
    std::vector<std::string> files;
    const auto home = platform::path_from_utf8(env_or("HOME", ""));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = fs::relative(it->path(), home).generic_string();
        if (it->is_directory()) rel += '/';
        files.push_back(rel);
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Start {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::string settings;
};

void write_log(const fs::path& log, const Start& start, std::optional<std::size_t> stdin_size) {
    std::string text;
    for (const auto& arg : start.args) text += "arg " + esc(arg) + "\n";
    for (const char* name : {"HOME", "USERPROFILE", "VESK_HOME", "FAKE_QUORL_PROBE"})
        text += "env " + std::string(name) + "=" + esc(env_or(name, "(unset)")) + "\n";
    text += "cwd " + esc(platform::path_to_utf8(fs::current_path())) + "\n";
    for (const auto& file : start.files) text += "file " + esc(file) + "\n";
    text += "settings " + esc(start.settings) + "\n";
    if (stdin_size) text += "stdin " + std::to_string(*stdin_size) + "\n";
    platform::write_file(log, text);
}

void emit(platform::Stream stream, std::string_view bytes) {
    (void)platform::write_all(stream, bytes);
}

// ---- Runs that must be stopped from outside ----

// The process id, written under another name and renamed into place, so a
// reader never sees half of it.
void write_pid_file(const std::string& path, std::uint64_t pid) {
    const fs::path target = platform::path_from_utf8(path);
    fs::path part = target;
    part += ".part";
    platform::write_file(part, std::to_string(pid) + "\n");
    fs::rename(part, target);
}

[[noreturn]] void sleep_for_ever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// What a grandchild does: it writes its id and then waits for ever, holding
// whatever it inherited.
[[noreturn]] void be_grandchild(const std::string& pid_file) {
    std::signal(SIGTERM, SIG_IGN);
#ifdef _WIN32
    write_pid_file(pid_file, GetCurrentProcessId());
#else
    write_pid_file(pid_file, static_cast<std::uint64_t>(::getpid()));
#endif
    sleep_for_ever();
}

// What a daemon does: it rewrites its home for ever, recreating it.
// `started` (POSIX) hears once the pid file is written.
[[noreturn]] void be_daemon(const std::string& pid_dir, const std::string& home, int started = -1) {
    std::signal(SIGTERM, SIG_IGN);
#ifdef _WIN32
    const std::uint64_t pid = GetCurrentProcessId();
    (void)started;
#else
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
#endif
    write_pid_file(pid_dir + "/daemon-" + std::to_string(pid), pid);
#ifndef _WIN32
    if (started >= 0) ::close(started);
#endif
    const fs::path beat = platform::path_from_utf8(home) / "daemon";
    for (std::uint64_t n = 0;; ++n) {
        std::error_code error;
        fs::create_directories(beat, error);
        try {
            platform::write_file(beat / "beat", std::to_string(n));
        } catch (const platform::Error&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void start_daemon(const std::string& pid_dir) {
    const std::string home = env_or("HOME", "");
#ifdef _WIN32
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring line = L"\"" + std::wstring(self, length) + L"\" --daemon \"" +
                        platform::path_from_utf8(pid_dir).wstring() + L"\" \"" +
                        platform::path_from_utf8(home).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // It tries to leave the tool's job first, as a hostile tool would.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                        nullptr, &startup, &info) &&
        !CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info))
        throw std::runtime_error("cannot start the daemon");
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // The tool goes on once the daemon has written its pid file, so that the
    // file is there however soon the tool ends.
    const fs::path pid_file = platform::path_from_utf8(pid_dir + "/daemon-" + std::to_string(info.dwProcessId));
    for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#else
    // The tool goes on once the daemon has written its pid file (the pipe
    // closes then), so that the file is there however soon the tool ends.
    int started[2];
    if (::pipe(started) != 0) throw std::runtime_error("cannot start the daemon");
    const pid_t middle = ::fork();
    if (middle < 0) throw std::runtime_error("cannot start the daemon");
    if (middle == 0) {
        ::close(started[0]);
        ::setsid();
        if (::fork() != 0) std::_Exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        be_daemon(pid_dir, home, started[1]);
    }
    ::close(started[1]);
    ::waitpid(middle, nullptr, 0);
    char byte;
    while (::read(started[0], &byte, 1) > 0) {
    }
    ::close(started[0]);
#endif
}

void start_grandchild(const std::string& pid_file, bool detached) {
#ifdef _WIN32
    // This program again, in the grandchild's part; the standard handles are
    // inherited, so it holds the output pipes.
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring line = L"\"" + std::wstring(self, length) + L"\" --grandchild \"" +
                        platform::path_from_utf8(pid_file).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const DWORD flags = detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &info))
        throw std::runtime_error("cannot start the grandchild");
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
#else
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the grandchild");
    if (pid == 0) {
        if (detached) ::setsid();
        be_grandchild(pid_file);
    }
#endif
}

#ifdef _WIN32
void send_out(const std::string&) { throw std::runtime_error("send-out: no unix sockets here"); }
#else
// Hands standard output to whoever listens on the unix socket `path`.
void send_out(const std::string& path) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (sock < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("send-out: no socket");
    path.copy(address.sun_path, path.size());
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("send-out: cannot connect to " + path);
    char byte = 'o';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int out = 1;
    std::memcpy(CMSG_DATA(header), &out, sizeof out);
    if (::sendmsg(sock, &message, MSG_NOSIGNAL) != 1 || ::read(sock, &byte, 1) != 1)
        throw std::runtime_error("send-out: not taken");
    ::close(sock);
}
#endif

void flood_out() {
    // Many lines a write, so that flooding is quick under Wine as well.
    std::string chunk;
    for (std::uint64_t n = 0;; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "flood %08llu\n", static_cast<unsigned long long>(n));
        chunk += line;
        if (chunk.size() < 60000) continue;
        if (platform::write_all(platform::Stream::out, chunk)) std::exit(0);
        chunk.clear();
    }
}

// Returns whether the directive was one of this block's.
bool run_stopping_directive(const std::string& verb, const std::string& rest) {
    if (verb == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(rest)));
    } else if (verb == "flood-out") {
        flood_out();
    } else if (verb == "grandchild" || verb == "detached") {
        start_grandchild(rest, verb == "detached");
    } else if (verb == "daemon") {
        start_daemon(rest);
    } else if (verb == "send-out") {
        send_out(rest);
    } else {
        return false;
    }
    return true;
}

// The directives that shape the home against its removal: BASE PATH ARG.
void shape_home(const std::string& verb, const std::string& rest) {
    std::istringstream words(rest);
    std::string base, path, arg;
    words >> base >> path >> arg;
    const fs::path target = base_dir(base) / platform::path_from_utf8(path);
    if (verb == "chmod") {
        fs::permissions(target, static_cast<fs::perms>(std::stoul(arg, nullptr, 8)), fs::perm_options::replace);
    } else if (verb == "nest") {
        // Relative steps from a working directory that goes down with the
        // chain: a path naming the deepest level would be far too long.
        const fs::path saved = fs::current_path();
        fs::create_directories(target);
        fs::current_path(target);
        for (unsigned long level = std::stoul(arg); level > 0; --level) {
            fs::create_directory("d");
            fs::current_path("d");
        }
        fs::current_path(saved);
    } else if (verb == "link") {
        fs::create_hard_link(platform::path_from_utf8(arg), target);
    } else if (verb == "fill") {
        platform::write_file(target, "");
        fs::resize_file(target, std::stoull(arg));
    } else if (verb == "immutable") {
#ifdef __linux__
        const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        int flags = 0;
        const bool made = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (!made) throw fs::filesystem_error(verb, target, std::error_code(error, std::generic_category()));
#else
        throw fs::filesystem_error(verb, target, std::make_error_code(std::errc::not_supported));
#endif
    } else if (verb == "bind" || verb == "fifo") {
#ifndef _WIN32
        const int made = verb == "bind" ? ::mount(arg.c_str(), target.c_str(), nullptr, MS_BIND, nullptr)
                                        : ::mkfifo(target.c_str(), 0600);
        if (made != 0) throw fs::filesystem_error(verb, target, std::error_code(errno, std::generic_category()));
#else
        throw fs::filesystem_error(verb, target, std::make_error_code(std::errc::not_supported));
#endif
    } else {
        fs::create_symlink(platform::path_from_utf8(arg), target);
    }
}

int run(const Start& start, const std::string& word) {
    const auto script_path = platform::env_var("FAKE_QUORL_SCRIPT");
    if (!script_path || script_path->empty()) {
        emit(platform::Stream::err, "fake_quorl: FAKE_QUORL_SCRIPT is not set\n");
        return 97;
    }
    std::istringstream script(platform::read_file(platform::path_from_utf8(*script_path)));
    std::string line;
    bool in_section = false, found = false;
    std::optional<fs::path> log;
    std::optional<std::size_t> stdin_size;
    while (std::getline(script, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            if (found) break; // only the first matching section runs
            const std::string name = line.substr(1, line.size() - 2);
            in_section = name == word || name == "*";
            found = in_section;
            continue;
        }
        if (!in_section) continue;
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "out") {
            emit(platform::Stream::out, unescape(rest));
        } else if (verb == "err") {
            emit(platform::Stream::err, unescape(rest));
        } else if (verb == "err-fill") {
            emit(platform::Stream::err, std::string(std::stoul(rest), 'e'));
        } else if (verb == "out-fill") {
            std::string bytes(std::stoul(rest), '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
            emit(platform::Stream::out, bytes);
        } else if (verb == "write" || verb == "mkdir") {
            // BASE PATH [TEXT]: the first two words, then the rest of the line.
            const auto first = rest.find(' ');
            const std::string base = rest.substr(0, first);
            const std::string after = first == std::string::npos ? "" : rest.substr(first + 1);
            const auto second = after.find(' ');
            const std::string path = after.substr(0, second);
            const std::string text = second == std::string::npos ? "" : after.substr(second + 1);
            const fs::path target = base_dir(base) / platform::path_from_utf8(path);
            if (verb == "mkdir") {
                platform::create_directories(target);
            } else {
                platform::create_directories(target.parent_path());
                platform::write_file(target, unescape(text));
            }
        } else if (verb == "log") {
            log = platform::path_from_utf8(rest);
            write_log(*log, start, stdin_size);
        } else if (verb == "read-stdin") {
            std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
            stdin_size = all.size();
            if (log) write_log(*log, start, stdin_size);
        } else if (verb == "exit") {
            if (rest == "kill") {
#ifdef SIGKILL
                std::raise(SIGKILL);
#endif
                std::abort();
            }
            if (rest == "abort") std::abort();
            return std::stoi(rest);
        } else if (run_stopping_directive(verb, rest)) {
            // already run by the test in the condition
        } else if (verb == "chmod" || verb == "nest" || verb == "link" || verb == "symlink" || verb == "fill" ||
                   verb == "bind" || verb == "fifo" || verb == "immutable") {
            shape_home(verb, rest);
        } else if (verb == "wait-file") {
            while (!fs::exists(platform::path_from_utf8(rest)))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            emit(platform::Stream::err, "fake_quorl: unknown directive: " + line + "\n");
            return 98;
        }
    }
    if (!found) {
        emit(platform::Stream::err, "fake_quorl: no section for '" + word + "'\n");
        return 97;
    }
    return 0;
}

} // namespace

int main() {
    Start start;
    const auto args = platform::process_args();
    if (args.size() == 3 && args[1] == "--grandchild" && args[2]) be_grandchild(*args[2]);
    if (args.size() == 4 && args[1] == "--daemon" && args[2] && args[3]) be_daemon(*args[2], *args[3]);
    for (std::size_t i = 1; i < args.size(); ++i) start.args.push_back(args[i].value_or("(not unicode)"));
    start.files = home_files();
    try {
        start.settings = platform::read_file(platform::path_from_utf8(env_or("HOME", "")) /
                                             ".claude" / "settings.json");
    } catch (const platform::Error&) {
        start.settings = "(none)";
    }
    const std::string word = start.args.size() >= 2 ? start.args[1] : "";
    try {
        return run(start, word);
    } catch (const std::exception& e) {
        emit(platform::Stream::err, std::string("fake_quorl: ") + e.what() + "\n");
        return 96;
    }
}
