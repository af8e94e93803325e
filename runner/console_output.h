#pragma once
// Standard output for the console reports, and the text pieces the pretty and
// terse writers share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "runner/case.h"
#include "runner/options.h"
#include "runner/report.h"

namespace runner {

// Terminal colour numbers.
inline constexpr int colour_red = 1;
inline constexpr int colour_green = 2;
inline constexpr int colour_yellow = 3;

// Writes each piece at once with platform::write_all; colours through the
// terminal when one was given (none: colour calls do nothing).
class ConsoleOutput : public Output {
public:
    explicit ConsoleOutput(std::unique_ptr<platform::Terminal> terminal = nullptr);
    void write(std::string_view bytes) override;
    void set_colour(int colour) override;
    void reset_colour() override;

private:
    std::unique_ptr<platform::Terminal> terminal_;
};

// The time limits for a case of the kind; none for a case of unknown kind.
std::optional<TimeThreshold> threshold_for(const TimeOptions& options, CaseKind kind);

// Writes the word in the colour when `colour` is on, plainly otherwise.
void write_coloured(Output& out, bool colour, std::string_view word, int terminal_colour);

// "0.125s" and "1.07s": seconds with three and with two decimals.
std::string seconds3(Duration time);
std::string seconds2(Duration time);

// "\nrunning N test(s)[ (shuffle seed: S)]\n"
std::string run_start_text(std::size_t count, std::optional<std::uint64_t> seed);

// "test NAME has been running for over 60 seconds\n"
std::string timeout_text(std::string_view name);

// A section: title, the output blocks of cases that printed, title again and
// the names in byte order.
void write_section(Output& out, std::string_view title, const std::vector<CompletedCase>& cases);

// "\ntest result: ok|FAILED. ... filtered out; finished in X.XXs\n\n"
void write_result_line(Output& out, bool colour, const RunSummary& summary, Duration elapsed);

// "test run interrupted: F of N test(s) finished": the count of finished
// cases and the number of selected ones.
std::string interrupted_text(const RunSummary& summary);

} // namespace runner
