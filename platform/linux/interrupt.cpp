#include "platform/interrupt.h"
#include "platform/linux/exit_steps.h"
#include "platform/status.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace platform {
namespace {

constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP};

bool ignored_now(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

void watch_interrupts(std::function<void(Interrupt)> handler, std::function<void(Interrupt)> repeat) {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (int signal : watched) {
        if (ignored_now(signal)) continue;
        sigaddset(&set, signal);
        any = true;
    }
    if (!any) return;
    // Blocked signals wait as pending until the watcher takes them with
    // sigwait; no handler ever runs in signal context.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler), repeat = std::move(repeat)] {
        bool first = true;
        for (;;) {
            siginfo_t info{};
            if (::sigwaitinfo(&set, &info) < 0) continue;
            const int signal = info.si_signo;
            // Sent by kill() or sigqueue(): the sender is known (timeout, a CI runner).
            const int sender = info.si_code == SI_USER || info.si_code == SI_QUEUE ? info.si_pid : 0;
            if (!first) {
                repeat(Interrupt{signal, sender});
                continue;
            }
            first = false;
            // The handler gets a thread of its own, so that this one stays
            // free to hear a second interrupt while the clean-up runs.
            try {
                std::thread(handler, Interrupt{signal, sender}).detach();
            } catch (...) {
                handler(Interrupt{signal, sender});
            }
        }
    }).detach();
}

std::string describe_interrupt(const Interrupt& interrupt) {
    std::string text = signal_name(interrupt.code).value_or("signal " + std::to_string(interrupt.code));
    if (interrupt.sender <= 0) return text;
    text += " from process " + std::to_string(interrupt.sender);
    // Its command name, while it is there to ask (timeout waits for us).
    std::ifstream comm("/proc/" + std::to_string(interrupt.sender) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) text += " (" + name + ")";
    return text;
}

void exit_interrupted(Interrupt interrupt) noexcept {
    lin::run_before_exit();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(interrupt.code, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, interrupt.code);
    // Unblocked in this thread only, and raised at this thread: it is
    // delivered here at once, with the default action of ending the process.
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(interrupt.code);
    std::_Exit(128 + interrupt.code);
}

void exit_early(int status) noexcept {
    lin::run_before_exit();
    std::_Exit(status);
}

} // namespace platform
