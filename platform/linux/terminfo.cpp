#include "platform/linux/terminfo.h"

// <term.h> defines macros such as `lines`, `columns` and `set_foreground`;
// it comes last and this file uses none of those names.
#include <curses.h>
#include <term.h>

namespace platform::terminfo {
namespace {

// A string capability of the current description, or nothing when absent or
// cancelled.
const char* string_capability(const char* name) {
    char* value = ::tigetstr(const_cast<char*>(name));
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;
    return value;
}

} // namespace

std::optional<Colours> load(const char* term) {
    // setupterm makes the description the library's current one; the previous
    // one is put back before we return, so no terminfo state stays behind.
    TERMINAL* previous = cur_term;
    int status = 0;
    if (::setupterm(const_cast<char*>(term), 1, &status) != OK) {
        if (cur_term != previous) ::del_curterm(::set_curterm(previous));
        return std::nullopt;
    }
    std::optional<Colours> colours;
    if (const char* setaf = string_capability("setaf")) {
        colours.emplace();
        const char* reset = string_capability("sgr0");
        if (reset == nullptr) reset = string_capability("op");
        if (reset != nullptr) colours->reset = reset;
        int count = ::tigetnum(const_cast<char*>("colors"));
        // 256 colours cover every number we use; larger palettes add nothing.
        if (count < 0) count = 8;
        if (count > 256) count = 256;
        colours->foregrounds.reserve(static_cast<std::size_t>(count));
        for (int colour = 0; colour < count; ++colour) {
            const char* sequence = ::tiparm(setaf, colour);
            colours->foregrounds.emplace_back(sequence != nullptr ? sequence : "");
        }
    }
    ::del_curterm(::set_curterm(previous));
    return colours;
}

} // namespace platform::terminfo
