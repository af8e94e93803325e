/*
 * Sends report text to standard output and builds the lines and sections that console reports are
 * made of. Failures of the platform calls leave ConsoleOutput as IoError exceptions, so the
 * formatting functions carry no error handling of their own. Those functions write through the
 * Output interface or return a string, and small parts are mostly joined before they are written.
 * Captured output that is not wholly in memory is streamed piece by piece instead.
 */
#include "runner/console_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "runner/utf8.h"

namespace runner {

namespace {

void check(const std::error_code& error) {
    if (error) throw IoError(platform::describe(error));
}

// Rounds through printf rather than cutting off: 1.066 s with two decimals gives "1.07s".
std::string fixed(Duration time, int decimals) {
    double secs = std::chrono::duration<double>(time).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*fs", decimals, secs);
    return buf;
}

} // namespace

ConsoleOutput::ConsoleOutput(std::unique_ptr<platform::Terminal> terminal)
    : terminal_(std::move(terminal)) {}

void ConsoleOutput::write(std::string_view bytes) {
    check(platform::write_all(platform::Stream::out, bytes));
}

void ConsoleOutput::set_colour(int colour) {
    if (terminal_) check(terminal_->set_foreground(colour));
}

void ConsoleOutput::reset_colour() {
    if (terminal_) check(terminal_->reset());
}

std::optional<TimeThreshold> threshold_for(const TimeOptions& options, CaseKind kind) {
    switch (kind) {
    case CaseKind::unit: return options.unit;
    case CaseKind::integration: return options.integration;
    case CaseKind::doc_example: return options.doc_example;
    case CaseKind::unknown: break;
    }
    return std::nullopt;
}

void write_coloured(Output& out, bool colour, std::string_view word, int terminal_colour) {
    if (!colour) {
        out.write(word);
        return;
    }
    // The colour calls and the word stay separate, since a terminal may change colour by a call
    // rather than by bytes in the text.
    out.set_colour(terminal_colour);
    out.write(word);
    out.reset_colour();
}

std::string seconds3(Duration time) { return fixed(time, 3); }

std::string seconds2(Duration time) { return fixed(time, 2); }

// Only a count of 1 takes the singular, so an empty run reads "running 0 tests".
std::string run_start_text(std::size_t count, std::optional<std::uint64_t> seed) {
    std::string text = "\nrunning " + std::to_string(count) + (count == 1 ? " test" : " tests");
    if (seed) text += " (shuffle seed: " + std::to_string(*seed) + ")";
    return text + "\n";
}

std::string timeout_text(std::string_view name) {
    return "test " + std::string(name) + " has been running for over 60 seconds\n";
}

void write_section(Output& out, std::string_view title, const std::vector<CompletedCase>& cases) {
    const std::string heading = "\n" + std::string(title) + ":\n";
    out.write(heading);
    // Holds finished text not yet written. Cases held in memory gather here, and a streamed case
    // flushes it first.
    std::string blocks;
    bool started = false;
    std::vector<std::string_view> names;
    for (const CompletedCase& c : cases) {
        // Taken before the check for output, so a silent case still appears in the closing list.
        names.push_back(c.desc->name);
        if (c.output.empty()) continue;
        blocks += "---- " + std::string(c.desc->name) + " stdout ----\n";
        if (c.output.in_memory()) {
            blocks += utf8_lossy(c.output.text());
        } else {
            // Streamed from the file: a copy of hundreds of megabytes would
            // only repeat it. The bytes are the same as the blocks would hold.
            if (!started) out.write("\n");
            // Tells later streamed cases and the final flush that the blank line after the heading
            // is already out.
            started = true;
            // Earlier blocks and this case's own title line must go out before its streamed bytes
            // to keep the order.
            out.write(blocks);
            blocks.clear();
            // One decoder lives across all pieces of a case, because a piece can end inside a
            // character: with E2 82 at the end of one and AC at the start of the next, the euro
            // sign is still decoded whole.
            Utf8LossyDecoder decoder;
            std::string piece;
            c.output.read_parts([&](std::string_view part) {
                piece.clear();
                decoder.feed(part, piece);
                if (!piece.empty()) out.write(piece);
            });
            piece.clear();
            // Flushes what the decoder still holds if the output ends inside a character.
            decoder.finish(piece);
            if (!piece.empty()) out.write(piece);
        }
        blocks += "\n";
    }
    // Empty when no case printed, and then the blank line is left out too. After a streamed case
    // it holds at least that case's closing newline.
    if (!blocks.empty()) {
        if (!started) out.write("\n");
        out.write(blocks);
    }
    out.write(heading);
    std::sort(names.begin(), names.end()); // string_view compares byte-wise
    std::string list;
    for (std::string_view name : names) list += "    " + std::string(name) + "\n";
    if (!list.empty()) out.write(list);
}

void write_result_line(Output& out, bool colour, const RunSummary& summary, Duration elapsed) {
    out.write("\ntest result: ");
    // Only failures decide the word: a run in which every case was ignored or filtered out still
    // reads "ok".
    if (summary.failed == 0)
        write_coloured(out, colour, "ok", colour_green);
    else
        write_coloured(out, colour, "FAILED", colour_red);
    out.write(". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
              " failed; " + std::to_string(summary.ignored) + " ignored; " +
              std::to_string(summary.measured) + " measured; " +
              std::to_string(summary.filtered_out) + " filtered out; finished in " +
              seconds2(elapsed) + "\n\n");
}

std::string interrupted_text(const RunSummary& summary) {
    // The plural follows the total, not the finished count: "1 of 3 tests finished".
    return "test run interrupted: " + std::to_string(summary.finished()) + " of " +
           std::to_string(summary.total) + (summary.total == 1 ? " test" : " tests") + " finished";
}

} // namespace runner
