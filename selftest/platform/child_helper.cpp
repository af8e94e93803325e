// A test child: the first argument chooses what it does.
//   args ...           prints each further argument as "[arg]\n"
//   pargs ...          the same through platform::process_args ("<invalid>" for nullopt)
//   env NAME           prints the variable's value or "<unset>" (platform::env_var)
//   rawenv NAME        prints the variable's bytes or "<unset>" (getenv)
//   cwd                prints the working directory
//   flood N            writes N bytes to stderr, then "out" to stdout
//   stdin              reads standard input to its end, prints the byte count
//   exit N             exits with status N
//   signal N           kills itself with signal N
//   sigstate           prints the SigIgn and SigBlk lines of /proc/self/status
//   fds                prints its open descriptors, e.g. "0 1 2"
//   hold MARK RELEASE  creates MARK, then waits until RELEASE exists
//   parallelism-one    restricts itself to one CPU, prints available_parallelism
//   write OUT ERR      writes OUT to stdout and ERR to stderr with platform::write_all
//   epipe              writes to a pipe without reader, prints the error to stderr
//   terminal [unset]   colours "x" red, bright red, green with open_stdout_terminal
//                      ("<none>" without one); "unset" removes TERM first
//   closed-stdout      starts with stdout closed: after init_process a new pipe
//                      lands above 2 and writes to stdout succeed
//   isatty             prints is_terminal of stdout and stderr as "0"/"1"
//   tree PIDS          starts two grandchildren that never end: one stays in
//                      its process group, ignores SIGTERM and lets go of the
//                      output pipes; one goes to a session of its own (setsid)
//                      and holds them. Writes "GROUP SESSION" (their process
//                      ids) to the file PIDS, prints "started\n", sleeps for ever
//   daemons PIDS       starts two processes that never end and hold none of
//                      its streams (on /dev/null): one in a process group of
//                      its own, one a daemon (double fork and setsid); writes
//                      "GROUP DAEMON" to the file PIDS and exits 0 at once
#include "platform/console.h"
#include "platform/env.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

void put(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) std::_Exit(99);
        done += static_cast<std::size_t>(n);
    }
}

bool file_exists(const char* path) { return ::access(path, F_OK) == 0; }

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "args") {
        for (int i = 2; i < argc; ++i) put(1, std::string("[") + argv[i] + "]\n");
    } else if (cmd == "pargs") {
        auto args = platform::process_args();
        for (std::size_t i = 2; i < args.size(); ++i) put(1, "[" + args[i].value_or("<invalid>") + "]\n");
    } else if (cmd == "env" && argc == 3) {
        put(1, platform::env_var(argv[2]).value_or("<unset>"));
    } else if (cmd == "rawenv" && argc == 3) {
        const char* value = std::getenv(argv[2]);
        put(1, value ? value : "<unset>");
    } else if (cmd == "cwd") {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) == nullptr) return 101;
        put(1, buf);
    } else if (cmd == "flood" && argc == 3) {
        put(2, std::string(std::strtoul(argv[2], nullptr, 10), 'e'));
        put(1, "out");
    } else if (cmd == "stdin") {
        std::size_t total = 0;
        char buf[4096];
        for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
            if (n < 0) return 102;
            total += static_cast<std::size_t>(n);
        }
        put(1, std::to_string(total));
    } else if (cmd == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    } else if (cmd == "signal" && argc == 3) {
        int sig = std::atoi(argv[2]);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return 103;
    } else if (cmd == "sigstate") {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) put(1, line + "\n");
        }
    } else if (cmd == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) return 104;
        std::vector<int> fds;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd != ::dirfd(dir)) fds.push_back(fd);
        }
        ::closedir(dir);
        std::sort(fds.begin(), fds.end());
        std::string text;
        for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
        put(1, text);
    } else if (cmd == "hold" && argc == 4) {
        std::ofstream(argv[2]).put('x');
        while (!file_exists(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        put(1, "released");
    } else if (cmd == "parallelism-one") {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return 105;
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return 106;
        auto count = platform::available_parallelism();
        put(1, count ? std::to_string(*count) : "<none>");
    } else if (cmd == "write" && argc == 4) {
        if (platform::write_all(platform::Stream::out, argv[2])) return 107;
        if (platform::write_all(platform::Stream::err, argv[3])) return 108;
    } else if (cmd == "epipe") {
        platform::init_process();
        int fds[2];
        if (::pipe(fds) != 0 || ::close(fds[0]) != 0 || ::dup2(fds[1], 1) != 1) return 109;
        std::error_code error = platform::write_all(platform::Stream::out, "lost");
        put(2, std::to_string(error.value()) + " " + platform::describe(error));
    } else if (cmd == "terminal") {
        if (argc == 3 && std::string(argv[2]) == "unset") ::unsetenv("TERM");
        auto terminal = platform::open_stdout_terminal();
        if (!terminal) {
            put(1, "<none>");
            return 0;
        }
        for (int colour : {1, 9, 2}) {
            if (terminal->set_foreground(colour)) return 110;
            put(1, "x");
            if (terminal->reset()) return 111;
        }
    } else if (cmd == "closed-stdout") {
        ::close(1);
        platform::init_process();
        int fds[2];
        if (::pipe(fds) != 0) return 112;
        bool written = !platform::write_all(platform::Stream::out, "gone");
        put(2, std::string(fds[0] > 2 && fds[1] > 2 ? "above" : "taken") + (written ? " written" : " failed"));
    } else if (cmd == "isatty") {
        put(1, std::to_string(platform::is_terminal(platform::Stream::out)) + " " +
                   std::to_string(platform::is_terminal(platform::Stream::err)));
    } else if (cmd == "tree" && argc == 3) {
        const pid_t group = ::fork();
        if (group == 0) {
            std::signal(SIGTERM, SIG_IGN);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (;;) ::pause();
        }
        const pid_t session = ::fork();
        if (session == 0) {
            ::setsid();
            for (;;) ::pause();
        }
        if (group < 0 || session < 0) return 113;
        // Written whole under another name, then renamed: a reader never sees half.
        const std::string pids = argv[2];
        std::ofstream(pids + ".part") << group << " " << session << "\n";
        if (std::rename((pids + ".part").c_str(), pids.c_str()) != 0) return 114;
        put(1, "started\n");
        for (;;) ::pause();
    } else if (cmd == "daemons" && argc == 3) {
        int report[2];
        if (::pipe(report) != 0) return 113;
        const auto on_null = [] {
            std::signal(SIGTERM, SIG_IGN);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        };
        const pid_t group = ::fork();
        if (group == 0) {
            ::setpgid(0, 0);
            on_null();
            for (;;) ::pause();
        }
        const pid_t middle = ::fork();
        if (middle == 0) {
            ::setsid();
            const pid_t daemon = ::fork();
            if (daemon == 0) {
                on_null();
                const pid_t self = ::getpid();
                (void)!::write(report[1], &self, sizeof self);
                for (;;) ::pause();
            }
            std::_Exit(daemon < 0 ? 1 : 0);
        }
        pid_t daemon = -1;
        if (group < 0 || middle < 0 || ::read(report[0], &daemon, sizeof daemon) != sizeof daemon) return 114;
        const std::string pids = argv[2];
        std::ofstream(pids + ".part") << group << " " << daemon << "\n";
        if (std::rename((pids + ".part").c_str(), pids.c_str()) != 0) return 115;
    } else {
        return 100;
    }
    return 0;
}
