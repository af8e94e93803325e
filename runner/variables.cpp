/*
 * Checks the GOLDEN_* names set in the environment against the runner's own table plus the names
 * its caller passes in, and reports each stranger with the nearest known name. The names are
 * gathered and sorted first, then turned into one text, with the suggestion picked by edit
 * distance. Only the last function touches the environment and standard error; the others work on
 * their arguments or the constant table.
 */
#include "runner/variables.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "platform/console.h"
#include "platform/env.h"
#include "runner/utf8.h"

namespace runner {

namespace {
constexpr std::array<std::string_view, 11> runner_names = {
    "GOLDEN_ALLOW_UNSTABLE",   "GOLDEN_BACKTRACE", "GOLDEN_JUNIT_PATH",  "GOLDEN_NOCAPTURE",
    "GOLDEN_RUN_TIMEOUT",      "GOLDEN_SHUFFLE",   "GOLDEN_SHUFFLE_SEED", "GOLDEN_TEST_THREADS",
    "GOLDEN_TIME_DOC",         "GOLDEN_TIME_INTEGRATION", "GOLDEN_TIME_UNIT",
};
} // namespace

std::span<const std::string_view> runner_variables() { return runner_names; }

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // One row of the table at a time: row[j] is the distance between the
    // first i bytes of a and the first j of b.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // Deletion, insertion, then match or substitution; `diagonal` keeps the previous row's
            // j - 1 entry, already overwritten here. For "AB" against "B" the row goes {0,1},
            // {1,1}, {2,1}: distance 1.
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string_view closest_name(std::string_view name, std::span<const std::string_view> known) {
    std::string_view best;
    std::size_t best_distance = 0;
    for (const std::string_view candidate : known) {
        const std::size_t distance = edit_distance(name, candidate);
        // An empty `best` means nothing is chosen yet, so the first candidate is taken at any
        // distance.
        if (best.empty() || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

std::string unknown_variable_warnings(std::span<const std::string> names, std::span<const std::string_view> known) {
    std::string text;
    for (const std::string& name : names) {
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        // The lookup compares raw bytes; only the printed name is made valid UTF-8.
        text += "warning: " + utf8_lossy(name) + " is not a variable of golden_live";
        if (const std::string_view closest = closest_name(name, known); !closest.empty())
            text += "; did you mean " + std::string(closest) + "?";
        text += "\n";
    }
    return text;
}

void warn_unknown_variables(std::span<const std::string_view> program_variables) {
    std::vector<std::string> names = platform::env_names_with_prefix(variable_prefix);
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    // Runner names go first, so they win ties in closest_name.
    std::vector<std::string_view> known(runner_names.begin(), runner_names.end());
    known.insert(known.end(), program_variables.begin(), program_variables.end());
    const std::string text = unknown_variable_warnings(names, known);
    // One write: the lines stay together whatever else writes there.
    if (!text.empty()) (void)platform::write_all(platform::Stream::err, text);
}

} // namespace runner
