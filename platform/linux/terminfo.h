#pragma once
// The colour sequences of a terminal description, read through the terminfo
// library. Kept apart because <term.h> defines macros that clash with our names.
#include <optional>
#include <string>
#include <vector>

namespace platform::terminfo {

struct Colours {
    std::vector<std::string> foregrounds; // setaf expanded for each colour the terminal has
    std::string reset;                    // sgr0 (or op)
};

// The description named by `term`; nothing when none is found or it cannot set
// a foreground colour.
std::optional<Colours> load(const char* term);

} // namespace platform::terminfo
