// A tracer a hostile tool starts in the background (Linux): "tracer PID
// SECONDS FILE" seizes PID and interrupts it (a trace stop, which its parent
// is never told of), writes its own pid into FILE (or "failed: ..." when it
// could not), then holds PID stopped for SECONDS.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/ptrace.h>
#include <sys/types.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
    std::string said = std::to_string(::getpid()) + "\n";
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 || ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
        said = std::string("failed: ") + std::strerror(errno) + "\n";
    const std::string tmp = std::string(argv[3]) + ".tmp";
    if (FILE* file = std::fopen(tmp.c_str(), "w")) {
        std::fputs(said.c_str(), file);
        std::fclose(file);
        std::rename(tmp.c_str(), argv[3]);
    }
    ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
}
