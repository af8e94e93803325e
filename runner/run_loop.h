#pragma once
// Running the selected cases: workers, capture, the outcome channel, the
// deadline warnings, the log file and the run summary.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "runner/case.h"
#include "runner/options.h"
#include "runner/report.h"

namespace runner {

// The --logfile file, created or truncated when opened, written a line at a
// time. Throws IoError (the OS error's description) on failure. On a FIFO
// or device nothing blocks: what its reader has not taken yet waits, and
// finish() gives it a few seconds.
class LogFile {
public:
    explicit LogFile(const std::string& path);
    void write(std::string_view text);
    // At the end: gives a warning on standard error, and false, when the
    // reader did not take the whole log in time.
    bool finish();

private:
    std::string path_;
    std::unique_ptr<platform::ReportFile> file_;
};

// The log line of an outcome: "WORD NAME[ <T>]\n".
std::string log_line(const CaseDescriptor& desc, const CaseOutcome& outcome,
                     std::optional<Duration> exec_time);

// What a run can be told to do differently in tests.
struct RunHooks {
    // Starts a worker thread; a std::system_error means the platform refused.
    std::function<std::thread(std::function<void()>)> spawn =
        [](std::function<void()> body) { return std::thread(std::move(body)); };
    // How long a case runs in a parallel run before its warning.
    std::chrono::steady_clock::duration warn_after = std::chrono::seconds(60);
};

// Selects, orders and runs the cases, feeding the writer and the log. Returns
// whether no case failed. Write errors come out as IoError; a bad worker-count
// variable and a failure to start a thread end the process (status 101).
bool run_cases(CaseTable table, const RunOptions& options, ReportWriter& writer, LogFile* log,
               const RunHooks& hooks = {});

} // namespace runner
