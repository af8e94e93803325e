#include "runner/run_loop.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "runner/capture.h"
#include "runner/console_output.h"
#include "runner/early_end.h"
#include "runner/fail.h"
#include "runner/notice.h"
#include "runner/selection.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// The text of the one runner-made failure: the worker thread ended abnormally
// after its case had been reported ok.
constexpr std::string_view failed_after_success = "the test failed after reporting success";

// What a worker hands the main thread; or, with `interrupt`, word of an
// interrupt, queued behind the outcomes of the cases that finished before it.
struct Finished {
    bool interrupt = false;
    std::size_t id = 0;
    const CaseDescriptor* desc = nullptr;
    CaseOutcome outcome;
    std::optional<Duration> exec_time;
    CapturedOutput output;
};

class Channel {
public:
    void send(Finished finished) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(finished));
        }
        ready_.notify_one();
    }

    void interrupt() {
        Finished word;
        word.interrupt = true;
        send(std::move(word));
    }

    Finished receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        return take();
    }

    std::optional<Finished> receive_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
        return take();
    }

private:
    Finished take() {
        Finished f = std::move(queue_.front());
        queue_.pop_front();
        return f;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Finished> queue_;
};

// A started case whose outcome the main thread has not taken yet.
struct Running {
    std::thread thread; // not joinable when the case ran on the main thread or was ignored
    std::shared_ptr<std::atomic<bool>> abnormal;
    const CaseDescriptor* desc = nullptr;
    Clock::time_point started;
    bool ignored = false;

    Running() = default;
    Running(Running&&) = default;
    Running& operator=(Running&&) = default;
    ~Running() {
        // Left behind by --fail-fast or a write error; the process ends soon.
        if (thread.joinable()) thread.detach();
    }
};

// What a worker needs, copied so that it never refers to the main thread's
// frame (a worker left running may outlive it).
struct CaseSettings {
    bool capture = true;
    std::optional<TimeOptions> time_options;
};

Finished run_one(std::size_t id, const CaseDescriptor& desc, const CaseSettings& settings) {
    Finished finished;
    finished.id = id;
    finished.desc = &desc;
    bool failed = false;
    std::optional<Clock::time_point> start;
    {
        std::optional<ThreadCapture> capture;
        if (settings.capture) capture.emplace(finished.output);
        if (settings.time_options) start = Clock::now();
        // Whatever escapes the case fails that case only; a notice tells why.
        try {
            failed = !desc.adapter().success;
        } catch (const CaseFailure& failure) {
            finished.outcome.summary = failure.summary;
            failed = true;
        } catch (const std::exception& e) {
            write_failure_notice("<unknown>", e.what());
            failed = true;
        } catch (...) {
            write_failure_notice("<unknown>", "an exception of unknown type");
            failed = true;
        }
        if (start) finished.exec_time = std::chrono::duration_cast<Duration>(Clock::now() - *start);
    }
    finished.outcome.kind = failed ? OutcomeKind::failed : OutcomeKind::ok;
    if (!failed) finished.outcome.summary.clear();
    if (!failed && settings.time_options && settings.time_options->error_on_excess) {
        if (auto limits = threshold_for(*settings.time_options, desc.kind);
            limits && *finished.exec_time >= limits->critical) {
            finished.outcome.kind = OutcomeKind::failed_time_limit;
            // For the JUnit file: what the limit was.
            finished.outcome.summary = "the test ran for " + seconds3(*finished.exec_time) +
                                       ", at or beyond its critical time of " + seconds3(limits->critical) +
                                       " (--ensure-time)";
        }
    }
    return finished;
}

bool is_failure(OutcomeKind kind) {
    return kind == OutcomeKind::failed || kind == OutcomeKind::failed_with_message ||
           kind == OutcomeKind::failed_time_limit;
}

class RunLoop {
public:
    RunLoop(const RunOptions& options, ReportWriter& writer, LogFile* log, const RunHooks& hooks,
            Clock::time_point started)
        : options_(options), writer_(writer), log_(log), hooks_(hooks), started_(started),
          channel_(std::make_shared<Channel>()) {
        settings_.capture = !options.nocapture;
        settings_.time_options = options.time_options;
        on_interrupt([channel = channel_] { channel->interrupt(); });
    }

    ~RunLoop() { on_interrupt(nullptr); }

    RunSummary summary;

    // Whether cases were left running when the loop stopped (--fail-fast).
    bool cases_left_running() const { return !running_.empty(); }

    void run_serial(const std::vector<SelectedCase>& cases) {
        cases_ = &cases;
        while (next_ < cases.size()) {
            if (interrupted()) end_by_interrupt();
            const SelectedCase& c = cases[next_++];
            writer_.case_start(*c.desc);
            start(c);
            if (finish(channel_->receive())) return;
        }
    }

    void run_parallel(const std::vector<SelectedCase>& cases, std::size_t workers) {
        struct Deadline {
            std::size_t id;
            const CaseDescriptor* desc;
            Clock::time_point at;
        };
        std::deque<Deadline> deadlines;
        cases_ = &cases;
        while (next_ < cases.size() || !running_.empty()) {
            while (running_.size() < workers && next_ < cases.size()) {
                if (interrupted()) end_by_interrupt();
                const SelectedCase& c = cases[next_++];
                const Clock::time_point at = Clock::now() + hooks_.warn_after;
                writer_.case_start(*c.desc);
                const std::size_t id = start(c);
                deadlines.push_back({id, c.desc, at});
            }
            std::optional<Finished> finished;
            while (!finished) {
                if (deadlines.empty()) {
                    finished = channel_->receive();
                    break;
                }
                finished = channel_->receive_until(deadlines.front().at);
                const Clock::time_point now = Clock::now();
                while (!deadlines.empty() && deadlines.front().at <= now) {
                    if (running_.count(deadlines.front().id)) writer_.case_timeout(*deadlines.front().desc);
                    deadlines.pop_front();
                }
            }
            if (finish(std::move(*finished))) return;
        }
    }

    // Notes in the summary the cases without an outcome: those still running
    // and those never started. Nothing in a run that completed.
    void note_unfinished() {
        summary.unfinished.clear();
        summary.not_started.clear();
        const Clock::time_point now = Clock::now();
        for (const auto& [id, running] : running_) {
            // An ignored case's outcome may still be queued: it never ran.
            if (running.ignored) {
                summary.not_started.push_back(running.desc);
                continue;
            }
            std::optional<Duration> running_for;
            if (options_.time_options) running_for = std::chrono::duration_cast<Duration>(now - running.started);
            summary.unfinished.push_back({running.desc, running_for});
        }
        if (cases_ != nullptr)
            for (std::size_t i = next_; i < cases_->size(); ++i) summary.not_started.push_back((*cases_)[i].desc);
    }

private:
    // Starts the case (or settles an ignored one at once); returns its id.
    std::size_t start(const SelectedCase& c) {
        const std::size_t id = next_id_++;
        Running& running = running_[id];
        const CaseDescriptor& desc = *c.desc;
        running.desc = &desc;
        running.started = Clock::now();
        if (c.ignored || !options_.run_tests) {
            running.ignored = true;
            Finished f;
            f.id = id;
            f.desc = &desc;
            f.outcome.kind = OutcomeKind::ignored;
            if (desc.has_ignore_reason) f.outcome.message = std::string(desc.ignore_reason);
            channel_->send(std::move(f));
            return id;
        }
        running.abnormal = std::make_shared<std::atomic<bool>>(false);
        const unsigned long number = next_thread_number();
        try {
            running.thread = hooks_.spawn(
                [id, &desc, number, settings = settings_, channel = channel_,
                 abnormal = running.abnormal] {
                    bool sent = false;
                    try {
                        set_thread_identity(std::string(desc.name), number);
                        platform::set_current_thread_name(desc.name);
                        channel->send(run_one(id, desc, settings));
                        sent = true;
                    } catch (...) {
                        // The main thread must hear of the case either way.
                        if (!sent) {
                            Finished f;
                            f.id = id;
                            f.desc = &desc;
                            f.outcome.kind = OutcomeKind::failed;
                            channel->send(std::move(f));
                        } else {
                            abnormal->store(true);
                        }
                    }
                });
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::resource_unavailable_try_again)
                fatal_exit("failed to spawn thread to run test: " + platform::describe(e.code()));
            // At the thread limit the case runs here, on the main thread.
            const std::string main_name = thread_name();
            const unsigned long main_number = thread_number();
            set_thread_identity(std::string(desc.name), main_number);
            Finished f = run_one(id, desc, settings_);
            set_thread_identity(main_name, main_number);
            channel_->send(std::move(f));
        }
        return id;
    }

    // Waits for the case's thread and records the outcome. Returns true when
    // --fail-fast stops the run here.
    bool finish(Finished f) {
        if (f.interrupt) end_by_interrupt();
        auto it = running_.find(f.id);
        if (it != running_.end()) {
            if (it->second.thread.joinable()) it->second.thread.join();
            if (it->second.abnormal && it->second.abnormal->load() && f.outcome.kind == OutcomeKind::ok)
                f.outcome = {OutcomeKind::failed_with_message, std::string(failed_after_success)};
            running_.erase(it);
        }
        record(f);
        if (!options_.fail_fast || !is_failure(f.outcome.kind)) return false;
        summary.fail_fast_failure = f.desc;
        return true;
    }

    // Running cases are not waited for: the interrupt's clean-up ends their
    // tools, and they would only fail for it. The reports list them as
    // interrupted, and the cases never started as not run.
    [[noreturn]] void end_by_interrupt() {
        note_unfinished();
        // The time limit ends the run from within: no signal to name.
        if (const std::optional<std::string> limit = run_time_limit_reached())
            summary.time_limit_reached = time_limit_reached_text(*limit);
        else
            summary.interrupted_by = interrupt_description();
        const Duration elapsed = std::chrono::duration_cast<Duration>(Clock::now() - started_);
        end_interrupted([&] {
            const std::optional<std::string> limit = run_time_limit_reached();
            if (limit) (void)platform::write_all(platform::Stream::err, time_limit_line(*limit));
            writer_.run_interrupted(summary, elapsed);
            // The time limit ends the process from within, with its tools
            // already ended: the cases' threads are let finish first (within
            // the clean-up's grace for the reports), so that none is still
            // at work on a home while the homes are removed.
            if (limit)
                for (auto& [id, running] : running_)
                    if (running.thread.joinable()) running.thread.join();
        });
    }

    // Which cases the time limit cut off, for a CI log.
    std::string time_limit_line(const std::string& limit) const {
        std::string line = "error: " + time_limit_reached_text(limit) + " with " + std::to_string(summary.finished()) +
                           " of " + std::to_string(summary.total) + " tests finished; running then: ";
        if (summary.unfinished.empty()) line += "none";
        for (std::size_t i = 0; i < summary.unfinished.size(); ++i)
            line += (i == 0 ? "" : ", ") + std::string(summary.unfinished[i].desc->name);
        return line + "\n";
    }

    void record(Finished& f) {
        if (log_) log_->write(log_line(*f.desc, f.outcome, f.exec_time));
        writer_.case_outcome_captured(*f.desc, f.outcome, f.exec_time, f.output, summary);
        switch (f.outcome.kind) {
        case OutcomeKind::ok:
            ++summary.passed;
            summary.successes.push_back({f.desc, std::move(f.output)});
            break;
        case OutcomeKind::failed:
            ++summary.failed;
            summary.failures.push_back({f.desc, std::move(f.output)});
            break;
        case OutcomeKind::failed_with_message:
            ++summary.failed;
            f.output.append("note: " + f.outcome.message);
            summary.failures.push_back({f.desc, std::move(f.output)});
            break;
        case OutcomeKind::failed_time_limit:
            ++summary.failed;
            summary.time_failures.push_back({f.desc, std::move(f.output)});
            break;
        case OutcomeKind::ignored: ++summary.ignored; break;
        }
    }

    const RunOptions& options_;
    ReportWriter& writer_;
    LogFile* log_;
    const RunHooks& hooks_;
    Clock::time_point started_;
    CaseSettings settings_;
    std::shared_ptr<Channel> channel_;
    std::map<std::size_t, Running> running_;
    std::size_t next_id_ = 0;
    const std::vector<SelectedCase>* cases_ = nullptr;
    std::size_t next_ = 0; // the next case of cases_ to start
};

} // namespace

LogFile::LogFile(const std::string& path) : path_(path) {
    try {
        file_ = std::make_unique<platform::ReportFile>(platform::path_from_utf8(path));
    } catch (const platform::Error& e) {
        throw IoError(e.description());
    }
}

void LogFile::write(std::string_view text) {
    try {
        file_->write(text);
    } catch (const platform::Error& e) {
        throw IoError(e.description());
    }
}

bool LogFile::finish() {
    try {
        file_->finish();
        return true;
    } catch (const platform::Error& e) {
        (void)platform::write_all(platform::Stream::err,
                                  "warning: --logfile `" + path_ + "`: " + e.description() + "\n");
        return false;
    }
}

std::string log_line(const CaseDescriptor& desc, const CaseOutcome& outcome,
                     std::optional<Duration> exec_time) {
    std::string line;
    switch (outcome.kind) {
    case OutcomeKind::ok: line = "ok"; break;
    case OutcomeKind::failed: line = "failed"; break;
    case OutcomeKind::failed_with_message: line = "failed: " + outcome.message; break;
    case OutcomeKind::failed_time_limit: line = "failed (time limit exceeded)"; break;
    case OutcomeKind::ignored:
        line = desc.has_ignore_reason ? "ignored: " + std::string(desc.ignore_reason) : "ignored";
        break;
    }
    line += " " + std::string(desc.name);
    if (exec_time) line += " <" + seconds3(*exec_time) + ">";
    return line + "\n";
}

bool run_cases(CaseTable table, const RunOptions& options, ReportWriter& writer, LogFile* log,
               const RunHooks& hooks) {
    const Clock::time_point started = Clock::now();
    Selection selection = select_cases(table, options);
    writer.filtered_out(selection.filtered_out);
    const std::optional<std::uint64_t> seed = shuffle_seed(options);
    writer.run_start(selection.cases.size(), seed);

    auto workers = worker_count(options);
    if (const Fatal* fatal = std::get_if<Fatal>(&workers)) fatal_exit(fatal->message);
    const std::size_t worker_total = std::get<std::size_t>(workers);
    if (seed) shuffle_cases(selection.cases, *seed);

    RunLoop loop(options, writer, log, hooks, started);
    loop.summary.total = selection.cases.size();
    loop.summary.filtered_out = selection.filtered_out;
    if (worker_total <= 1)
        loop.run_serial(selection.cases);
    else
        loop.run_parallel(selection.cases, worker_total);
    // Stopped by --fail-fast: what the cases left running must not outlive
    // the process, which ends soon after the report.
    if (loop.cases_left_running()) end_running_cases();
    loop.note_unfinished();
    const Duration elapsed = std::chrono::duration_cast<Duration>(Clock::now() - started);
    const bool success = writer.run_finish(loop.summary, elapsed);
    // An interrupt during the last report: the report is whole, and the
    // process still ends as an interrupted one.
    if (interrupted()) end_interrupted({});
    return success;
}

} // namespace runner
