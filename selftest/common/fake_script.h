#pragma once
// Writing scripts for the fake tool (selftest/fake_tool): sections of
// directives, and bytes escaped so that any of them fits on a script line.
#include <initializer_list>
#include <string>
#include <string_view>

namespace selftest {

// Bytes as the fake tool's script writes them: one line, with escapes.
inline std::string esc(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') out += "\\\\";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else out += ch;
    }
    return out;
}

// A script section for one subcommand: the lines given, in order.
inline std::string section(std::string_view word, std::initializer_list<std::string> lines) {
    std::string text = "[" + std::string(word) + "]\n";
    for (const auto& line : lines) text += line + "\n";
    return text;
}

inline std::string out(std::string_view bytes) { return "out " + esc(bytes); }
inline std::string err(std::string_view bytes) { return "err " + esc(bytes); }
inline std::string exit_with(std::string_view code) { return "exit " + std::string(code); }

} // namespace selftest
