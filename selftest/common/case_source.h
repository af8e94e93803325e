#pragma once
// Where a check in a case's body reports its failure, read from the case
// source file itself, so that expected notices follow the file as it is.
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "suite/fixtures/fixtures.h"

namespace selftest {

inline std::vector<std::string> case_source_lines() {
    const std::string text = platform::read_file(suite::project_root() / "tests/golden_live.cpp");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// "FILE:LINE:COLUMN" of the call that starts with `anchor`, found exactly
// once in the body of the case `case_name`; the compiler puts a call's source
// position at its first opening parenthesis.
inline std::string location(std::string_view case_name, std::string_view anchor) {
    static const std::vector<std::string> lines = case_source_lines();
    const std::string head = "TC(" + std::string(case_name) + ") {";
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != head) ++i;
    if (i == lines.size()) return "(no case " + std::string(case_name) + ")";
    std::string found;
    for (std::size_t k = i; k < lines.size() && (k == i || lines[k].rfind("TC(", 0) != 0); ++k) {
        const auto at = lines[k].find(anchor);
        if (at == std::string::npos) continue;
        if (!found.empty()) return "(anchor twice: " + std::string(anchor) + ")";
#ifdef _WIN32
        found = "tests\\golden_live.cpp:" + std::to_string(k + 1) + ":" +
#else
        found = "tests/golden_live.cpp:" + std::to_string(k + 1) + ":" +
#endif
                std::to_string(at + anchor.find('(') + 1);
    }
    return found.empty() ? "(no anchor " + std::string(anchor) + ")" : found;
}

} // namespace selftest
