#pragma once
// What the report writer tests share: an Output that keeps every write, and
// case descriptors shaped like the suite's.
#include <string>
#include <string_view>
#include <vector>

#include "runner/case.h"
#include "runner/report.h"

namespace reports_test {

class RecordingOutput : public runner::Output {
public:
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
    std::string all() const {
        std::string s;
        for (const auto& w : writes) s += w;
        return s;
    }
    std::vector<std::string> writes;
};

// An integration case in the suite's single source file; the name must outlive it.
inline runner::CaseDescriptor integration_case(std::string_view name, unsigned line = 75) {
    runner::CaseDescriptor d;
    d.name = name;
    d.source_file = "tests\\golden_live.cpp";
    d.start_line = line;
    d.start_col = 4;
    d.end_line = line;
    d.end_col = static_cast<unsigned>(4 + name.size());
    d.kind = runner::CaseKind::integration;
    return d;
}

} // namespace reports_test
