#include "platform/env.h"
#include "platform/linux/exit_steps.h"
#include "platform/tempdir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end - p < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

int saved_argc = 0;
char** saved_argv = nullptr;

// glibc calls the functions of .init_array with the program's argc, argv and
// envp before main, which lets us read the arguments without main's help.
void keep_args(int argc, char** argv, char**) {
    saved_argc = argc;
    saved_argv = argv;
}

[[gnu::section(".init_array"), gnu::used]] void (*const keep_args_entry)(int, char**, char**) = keep_args;

std::optional<std::string> checked(std::string text) {
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

// Where the loader does not pass the arguments on, the kernel's copy serves.
std::vector<std::optional<std::string>> args_from_proc() {
    std::vector<std::optional<std::string>> args;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string bytes;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos) nul = bytes.size();
        args.push_back(checked(bytes.substr(start, nul - start)));
        start = nul + 1;
    }
    return args;
}

} // namespace

std::vector<std::optional<std::string>> process_args() {
    if (saved_argv == nullptr) return args_from_proc();
    std::vector<std::optional<std::string>> args;
    args.reserve(static_cast<std::size_t>(saved_argc));
    for (int i = 0; i < saved_argc && saved_argv[i] != nullptr; ++i) args.push_back(checked(saved_argv[i]));
    return args;
}

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return checked(value);
}

bool env_var_not_unicode(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr && !is_utf8(value);
}

std::optional<std::string> env_var_path(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> env_names_with_prefix(std::string_view prefix) {
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (text.starts_with(prefix)) names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<std::filesystem::path> program_path() {
    std::error_code error;
    // Linux names the file itself, whatever link or relative path started it.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && path.is_absolute()) return path;
    // Elsewhere the path the program was started by, when it has a directory in it.
    if (saved_argv == nullptr || saved_argc < 1 || saved_argv[0] == nullptr) return std::nullopt;
    const std::string first = saved_argv[0];
    if (first.find('/') == std::string::npos) return std::nullopt;
    path = std::filesystem::weakly_canonical(first, error);
    if (error) return std::nullopt;
    return path;
}

void exit_now(int status) {
    lin::run_before_exit();
    close_owner_records();
    std::_Exit(status);
}

void init_process() {
    // A standard stream that was closed when we started is opened on
    // /dev/null, so that no file or pipe of ours is later taken for it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
        }
    }
    // Writes to a closed pipe then fail with EPIPE and are reported instead
    // of killing the process.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace platform
