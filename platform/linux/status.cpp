/*
 * Turns a signal number into its symbolic name by searching a fixed table, whose numbers come from
 * the system's own signal.h.
 */
#include "platform/status.h"

#include <signal.h>

namespace platform {

std::optional<std::string> signal_name(int signal) {
    // The numbers differ between systems; the names do not.
    static const struct {
        int number;
        const char* name;
    } names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},   {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},   {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
        {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGSYS, "SIGSYS"},
    };
    // On Linux, 9 runs down the table to the SIGKILL entry and gives "SIGKILL".
    for (const auto& entry : names)
        if (entry.number == signal) return entry.name;
    // Reached for 0, for real-time signals and for others without an entry, such as SIGIO, so a
    // caller needs a fallback for a signal without a name.
    return std::nullopt;
}

} // namespace platform
