// Ends at once the way an interrupted program ends, for the interrupt whose
// platform code is the first argument (a signal number on POSIX, a console
// control event on Windows).
#include <string>

#include "platform/env.h"
#include "platform/interrupt.h"

int main() {
    const auto args = platform::process_args();
    const int code = args.size() > 1 && args[1] ? std::stoi(*args[1]) : 0;
    platform::exit_interrupted(platform::Interrupt{code});
}
