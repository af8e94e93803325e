#pragma once
// Console text attributes for terminal colour numbers, kept free of OS
// headers so that the mapping can be checked on its own.

namespace platform::win {

// Terminals number colours with red in bit 0 and blue in bit 2; the console's
// attributes (FOREGROUND_BLUE 1, GREEN 2, RED 4, INTENSITY 8) have them the
// other way round. Colours 8 to 15 are the bright ones.
constexpr unsigned short console_foreground(int colour) {
    unsigned short attribute = 0;
    if (colour & 1) attribute |= 4;
    if (colour & 2) attribute |= 2;
    if (colour & 4) attribute |= 1;
    if (colour & 8) attribute |= 8;
    return attribute;
}

} // namespace platform::win
