// A child for the Windows process tests: each mode reports what the child
// received or does one thing the parent then observes.
//   args ...         each argument as the process sees it, "[ARG]" a line
//   env NAME         every entry of the environment whose name equals NAME in
//                    any letter case, "NAME=VALUE" a line
//   envorder TEXT    the names that contain TEXT in any letter case, in the
//                    order of the environment block, one a line
//   exit CODE        ends with the 32-bit code (decimal or 0x hexadecimal)
//   cwd              the working directory
//   stdin            the number of bytes read from standard input to its end
//   flood N          N bytes to standard error, then "done" to standard output
//   wait FILE        waits until FILE exists (at most a minute): "released"
//   bytes            writes a few raw bytes (CR LF, NUL, invalid UTF-8)
//   terminal         is_terminal for both streams, then coloured text when a
//                    terminal is available, else "no terminal"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

extern char** _environ;

namespace {

void out(std::string_view text) { platform::write_all(platform::Stream::out, text); }

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string name_of(std::string_view entry) {
    const std::size_t eq = entry.find('=', 1);
    return std::string(entry.substr(0, eq));
}

} // namespace

int main(int argc, char** argv) {
    const auto args = platform::process_args();
    if (args.size() < 2 || !args[1]) return 2;
    const std::string mode = *args[1];
    if (mode == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) out("[" + args[i].value_or("<not unicode>") + "]\n");
        // The C runtime's own parse must agree (compared where it is ASCII,
        // since main's argv is in the ANSI code page).
        if (static_cast<std::size_t>(argc) != args.size()) return 3;
        for (int i = 2; i < argc; ++i) {
            const std::string& ours = *args[static_cast<std::size_t>(i)];
            const bool ascii = std::all_of(ours.begin(), ours.end(), [](char c) { return c > 0; });
            if (ascii && ours != argv[i]) return 3;
        }
        return 0;
    }
    if ((mode == "env" || mode == "envorder") && args.size() == 3) {
        // Names from the runtime's copy of the block, which keeps its order;
        // values as the platform layer reads them, in UTF-8.
        const std::string wanted = upper(*args[2]);
        for (char** e = _environ; *e; ++e) {
            const std::string name = name_of(*e);
            if (mode == "env" && upper(name) == wanted)
                out(name + "=" + platform::env_var(name).value_or("<not unicode>") + "\n");
            if (mode == "envorder" && upper(name).find(wanted) != std::string::npos) out(name + "\n");
        }
        return 0;
    }
    if (mode == "exit" && args.size() == 3) {
        const unsigned long code = std::stoul(*args[2], nullptr, 0);
        platform::exit_now(static_cast<int>(static_cast<unsigned>(code)));
    }
    if (mode == "cwd") {
        out(platform::path_to_utf8(std::filesystem::current_path()) + "\n");
        return 0;
    }
    if (mode == "stdin") {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        out(std::to_string(input.size()) + "\n");
        return 0;
    }
    if (mode == "flood" && args.size() == 3) {
        platform::write_all(platform::Stream::err, std::string(std::stoul(*args[2]), 'e'));
        out("done\n");
        return 0;
    }
    if (mode == "wait" && args.size() == 3) {
        const std::filesystem::path file = platform::path_from_utf8(*args[2]);
        for (int i = 0; i < 6000; ++i) {
            if (platform::exists(file)) {
                out("released\n");
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        out("gave up\n");
        return 0;
    }
    if (mode == "bytes") {
        out(std::string_view("a\r\nb\n\0c\xff\xc3\x28", 10));
        return 0;
    }
    if (mode == "terminal") {
        out(std::string(platform::is_terminal(platform::Stream::out) ? "1" : "0") +
            (platform::is_terminal(platform::Stream::err) ? "1" : "0") + "\n");
        auto terminal = platform::open_stdout_terminal();
        if (!terminal) {
            out("no terminal\n");
            return 0;
        }
        terminal->set_foreground(1);
        out("red");
        terminal->reset();
        terminal->set_foreground(10);
        out("bright green");
        terminal->reset();
        out("\n");
        return 0;
    }
    return 2;
}
