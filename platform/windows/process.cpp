#include "platform/process.h"

#include "platform/error.h"
#include "platform/run_registry.h"
#include "platform/windows/wide.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

using win::Handle;
using win::widen;

// Quotes one argument so that the C runtime's parser (and CommandLineToArgvW)
// gives it back unchanged: backslashes are literal except before a quote, so
// a run of them is doubled before an escaped quote and before the closing one.
void append_quoted_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(arg);
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

[[noreturn]] void throw_last_error() { throw Error::from_os(static_cast<int>(GetLastError())); }

bool has_separator(std::wstring_view path) {
    return path.find_first_of(L"/\\") != std::wstring_view::npos;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool file_exists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program to start. A path with a separator is taken relative to our own
// working directory, never the child's. A bare name is looked up in the
// directories of our PATH only, like execvp: not in the current directory or
// the program's own, where CreateProcess would also look, so that a file
// planted there is never run by a bare name. A name without an extension
// gets ".exe", as CreateProcess would add it.
std::wstring resolve_program(const std::wstring& program) {
    if (program.empty()) throw Error::from_os(ERROR_FILE_NOT_FOUND);
    if (has_separator(program)) {
        std::error_code ec;
        std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(program), ec);
        if (ec) throw Error::from_os(ec.value());
        path.make_preferred();
        std::wstring resolved = path.native();
        if (!path.has_extension() && !file_exists(resolved) && file_exists(resolved + L".exe"))
            resolved += L".exe";
        return resolved;
    }
    std::wstring search_path;
    const DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (need > 0) {
        search_path.resize(need);
        const DWORD got = GetEnvironmentVariableW(L"PATH", search_path.data(), need);
        search_path.resize(got < need ? got : 0);
    }
    if (search_path.empty()) throw Error::from_os(ERROR_FILE_NOT_FOUND);
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD len = SearchPathW(search_path.c_str(), program.c_str(), L".exe",
                                      static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (len == 0) throw_last_error();
        if (len < found.size()) {
            found.resize(len);
            return found;
        }
        found.resize(len);
    }
}

// cmd.exe would run a batch file, and cmd.exe parses the command line by rules
// of its own in which no quoting keeps an argument from becoming a command.
bool is_batch_file(std::wstring_view path) {
    // Windows ignores trailing dots and spaces in a file name.
    while (!path.empty() && (path.back() == L'.' || path.back() == L' ')) path.remove_suffix(1);
    if (path.size() < 4) return false;
    const std::wstring_view ext = path.substr(path.size() - 4);
    return equal_ignoring_case(ext, L".bat") || equal_ignoring_case(ext, L".cmd");
}

std::wstring build_command_line(const std::wstring& program, const std::vector<std::string>& args) {
    // The runtime reads the program name up to the closing quote, without escapes.
    if (program.find(L'"') != std::wstring::npos)
        throw Error::custom("program path contains a double quote");
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos)
            throw Error::custom("argument contains a nul character");
        line.push_back(L' ');
        append_quoted_argument(line, widen(arg));
    }
    return line;
}

struct EnvEntry {
    std::wstring name;
    std::wstring text; // NAME=VALUE
};

// The inherited environment with the overrides replacing variables of the
// same name in any letter case, sorted by name without regard to case as
// Windows keeps environment blocks.
std::wstring build_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<EnvEntry> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p;) {
            std::wstring_view text(p);
            p += text.size() + 1;
            // Names of the hidden per-drive entries ("=C:=C:\\dir") begin with '='.
            const std::size_t eq = text.find(L'=', 1);
            if (eq == std::wstring_view::npos) continue;
            entries.push_back({std::wstring(text.substr(0, eq)), std::wstring(text)});
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        if (name.empty() || name.find('=', 1) != std::string::npos || name.find('\0') != std::string::npos)
            throw Error::custom("invalid environment variable name: " + name);
        if (value.find('\0') != std::string::npos)
            throw Error::custom("environment variable value contains a nul character");
        const std::wstring wname = widen(name);
        std::erase_if(entries, [&](const EnvEntry& e) { return equal_ignoring_case(e.name, wname); });
        entries.push_back({wname, wname + L"=" + widen(value)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const EnvEntry& a, const EnvEntry& b) {
        return CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()), b.name.data(),
                                    static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const EnvEntry& e : entries) {
        block += e.text;
        block.push_back(L'\0');
    }
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// A pipe whose one end goes to the child. Both ends start non-inheritable;
// the child's end is made inheritable just before its child is created, and
// the handle list of the child's start-up attributes restricts inheritance to
// that child's own three handles, so that children started at the same time
// from several threads never hold each other's pipes (a reader would wait for
// a stranger to exit).
struct Pipe {
    Handle ours;
    Handle theirs;
};

Pipe make_pipe(bool child_reads) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) throw_last_error();
    Pipe pipe;
    if (child_reads) {
        pipe.theirs.reset(read_end);
        pipe.ours.reset(write_end);
    } else {
        pipe.theirs.reset(write_end);
        pipe.ours.reset(read_end);
    }
    return pipe;
}

class AttributeList {
public:
    explicit AttributeList(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw_last_error();
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr))
            throw_last_error();
    }
    ~AttributeList() {
        if (initialized_) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialized_ = false;
};

using Clock = std::chrono::steady_clock;

// After a child's tree was ended, its pipes are read this much longer at
// most; what still holds them then is not waited for.
constexpr auto read_after_end = std::chrono::seconds(1);
// How long what a tool left in its job may hold its output once the tool
// itself has exited, before the job is ended (as on Linux).
constexpr auto leftover_grace = std::chrono::seconds(1);
// The exit code of a process ended with its job.
constexpr UINT ended_exit_code = 1;
// How long an ended child gets to be gone: TerminateJobObject returns before
// the processes have exited (one in the middle of a driver call ends when
// the call returns), and no wait after a stop is without a deadline.
constexpr DWORD exit_after_end_ms = 2000;

// One output pipe and what was read from it. Shared with its reader thread,
// which may outlive the run when something outside the job holds the pipe.
struct Reader {
    Handle pipe;
    std::size_t limit = SIZE_MAX;
    std::mutex mutex;
    std::string data;
    Handle thread;          // the reader's own thread, to cancel its read
    bool done = false;      // the read ended (end of the pipe, or an error)
    bool over = false;      // more than `limit` bytes came
    bool abandoned = false; // the run no longer waits for it
};

struct Readers {
    Handle wake; // set whenever a reader finishes or goes over its limit
    Reader streams[2];
};

// Reads the pipe to its end, keeping at most the limit; a failed read leaves
// the buffer empty, unless the run gave up on the pipe and cancelled it.
void drain(std::shared_ptr<Readers> readers, int index) {
    Reader& reader = readers->streams[index];
    {
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        std::lock_guard lock(reader.mutex);
        reader.thread.reset(self);
    }
    char buffer[65536];
    for (;;) {
        {
            std::lock_guard lock(reader.mutex);
            if (reader.abandoned) break;
        }
        DWORD got = 0;
        if (!ReadFile(reader.pipe.get(), buffer, sizeof buffer, &got, nullptr)) {
            const DWORD error = GetLastError();
            std::lock_guard lock(reader.mutex);
            if (error != ERROR_BROKEN_PIPE && !reader.abandoned) reader.data.clear();
            break;
        }
        // A zero-byte read is a zero-byte write by the child, not the end.
        std::lock_guard lock(reader.mutex);
        const std::size_t room = reader.limit - std::min(reader.limit, reader.data.size());
        const std::size_t keep = std::min<std::size_t>(room, got);
        reader.data.append(buffer, keep);
        if (keep < got && !reader.over) {
            reader.over = true;
            SetEvent(readers->wake.get());
        }
    }
    std::lock_guard lock(reader.mutex);
    reader.done = true;
    SetEvent(readers->wake.get());
}

// One child run_process is running: its job (or, where the child could not
// be put in one, the child alone), and the event its run waits on. Asked to
// end, it ends the job at once: nothing in it can keep that from happening.
struct Running final : detail::RunEntry {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    HANDLE wake = nullptr;
    void terminate() const {
        if (job != nullptr) TerminateJobObject(job, ended_exit_code);
        else TerminateProcess(process, ended_exit_code);
    }
    // The processes still in the job, the tool's own included if it runs;
    // 0 without a job.
    std::size_t in_job() const {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (job == nullptr ||
            !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
            return 0;
        return info.ActiveProcesses;
    }
    void end_tree() noexcept override {
        terminate();
        SetEvent(wake);
    }
};

bool ending() { return detail::ending(); }

void end_tree(const Running& running) { running.terminate(); }

// A job of its own for one child: ending the job ends every process in it,
// and closing its last handle ends them too, so the tools die with the suite.
// Without one (it could not be made) the child runs alone, as where jobs do
// not nest.
Handle make_job() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
        job.reset();
    return job;
}

DWORD millis_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<DWORD>(std::min<long long>(ms, 1000LL * 60 * 60));
}

} // namespace

ProcessOutput run_process(const Command& command, const RunLimits& limits) {
    const Clock::time_point started = Clock::now();
    const std::wstring program = widen(command.program);
    const std::wstring application = resolve_program(program);
    if (is_batch_file(application))
        throw Error::custom("batch files cannot be run safely with arguments");
    std::wstring command_line = build_command_line(program, command.args);
    std::wstring environment = build_environment(command.env_overrides);
    std::wstring working_dir;
    if (command.working_dir) working_dir = widen(*command.working_dir);

    Pipe in = make_pipe(true);
    Pipe out = make_pipe(false);
    Pipe err = make_pipe(false);
    HANDLE inherited[] = {in.theirs.get(), out.theirs.get(), err.theirs.get()};
    AttributeList attributes(inherited, 3);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.theirs.get();
    startup.StartupInfo.hStdOutput = out.theirs.get();
    startup.StartupInfo.hStdError = err.theirs.get();
    startup.lpAttributeList = attributes.get();

    Handle job = make_job();
    PROCESS_INFORMATION info{};
    {
        // Only the child may hold its ends: the readers see the end of the
        // output when the child (and whatever it started with them) has
        // closed them. Closed on every way out.
        struct CloseTheirs {
            Pipe* pipes[3];
            ~CloseTheirs() {
                for (Pipe* pipe : pipes) pipe->theirs.reset();
            }
        } close_theirs{{&in, &out, &err}};
        for (HANDLE handle : inherited)
            if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) throw_last_error();
        // ERROR_INTERNAL_ERROR says nothing of the program or its arguments:
        // Wine gives it now and then on a busy machine, and a second try starts
        // the child. Any other error is the answer.
        for (int attempt = 1;; ++attempt) {
            if (CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                               environment.data(), command.working_dir ? working_dir.c_str() : nullptr,
                               &startup.StartupInfo, &info))
                break;
            if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) throw_last_error();
            Sleep(50);
        }
    }
    Handle process(info.hProcess);
    Handle main_thread(info.hThread);
    // Suspended until it is in its job, so nothing it starts can escape it.
    // Where jobs do not nest (Windows 7 with the suite itself in a job that
    // forbids it), the child runs as before, and a limit ends it alone.
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();

    auto readers = std::make_shared<Readers>();
    readers->wake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!readers->wake) {
        const DWORD error = GetLastError();
        TerminateProcess(process.get(), ended_exit_code);
        throw Error::from_os(static_cast<int>(error));
    }
    const std::size_t limit =
        limits.output_limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limits.output_limit, SIZE_MAX))
                            : SIZE_MAX;
    readers->streams[0].pipe = std::move(out.ours);
    readers->streams[1].pipe = std::move(err.ours);
    for (Reader& reader : readers->streams) reader.limit = limit;

    Running running;
    running.job = job ? job.get() : nullptr;
    running.process = process.get();
    running.wake = readers->wake.get();
    detail::RunRegistration registration(running);
    ResumeThread(main_thread.get());
    main_thread.reset();

    std::thread reader_threads[2];
    try {
        reader_threads[0] = std::thread(drain, readers, 0);
        reader_threads[1] = std::thread(drain, readers, 1);
    } catch (const std::system_error& e) {
        end_tree(running);
        if (reader_threads[0].joinable()) reader_threads[0].detach();
        throw Error::custom(std::string("cannot start a pipe reader: ") + e.what());
    }

    // The child gets the end of its input at once.
    in.ours.reset();

    std::optional<Clock::time_point> deadline;
    if (limits.timeout && *limits.timeout < std::chrono::hours(24 * 365 * 100))
        deadline = started + std::chrono::ceil<Clock::duration>(*limits.timeout);
    ProcessOutput result;
    Clock::time_point read_until{};
    DWORD wait_error = 0;
    bool gone = true; // false: the ended child was still there at its deadline
    // Once the tool has exited, what it left may hold its output until then.
    std::optional<Clock::time_point> grace_until;
    bool leftovers_ended = false;
    const auto stop = [&](Stopped why, OutputStream stream) {
        if (result.stopped != Stopped::no) return;
        result.stopped = why;
        result.over_limit = stream;
        end_tree(running);
        read_until = Clock::now() + read_after_end;
    };
    // The tool exited by itself: what is still in its job is ended.
    const auto end_leftovers = [&] {
        if (leftovers_ended) return;
        leftovers_ended = true;
        result.leftovers = running.in_job();
        if (result.leftovers != 0) end_tree(running);
        read_until = Clock::now() + read_after_end;
    };
    const auto readers_done = [&] {
        for (Reader& reader : readers->streams) {
            std::lock_guard lock(reader.mutex);
            if (!reader.done) return false;
        }
        return true;
    };
    for (;;) {
        auto now = Clock::now();
        const bool exited = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        if (result.stopped == Stopped::no) {
            if (ending()) stop(Stopped::ended, OutputStream::out);
            for (int i = 0; i < 2; ++i) {
                bool over = false;
                {
                    std::lock_guard lock(readers->streams[i].mutex);
                    over = readers->streams[i].over;
                }
                if (over) stop(Stopped::output_limit, i == 0 ? OutputStream::out : OutputStream::err);
            }
            // Only the tool's own time counts against the limit.
            if (!exited && deadline && now >= *deadline) stop(Stopped::timeout, OutputStream::out);
        }
        if (exited && readers_done()) break;
        now = Clock::now();
        if (exited && result.stopped == Stopped::no) {
            if (!grace_until) grace_until = now + leftover_grace;
            else if (now >= *grace_until) end_leftovers();
        }
        if ((result.stopped != Stopped::no || leftovers_ended) && now >= read_until) {
            // The job is ended; its processes are going or gone.
            if (!exited) gone = WaitForSingleObject(process.get(), exit_after_end_ms) == WAIT_OBJECT_0;
            break;
        }
        DWORD timeout = INFINITE;
        if (result.stopped != Stopped::no || leftovers_ended) timeout = millis_until(read_until, now);
        else if (grace_until) timeout = millis_until(*grace_until, now);
        else if (deadline) timeout = millis_until(*deadline, now);
        HANDLE handles[2] = {readers->wake.get(), process.get()};
        if (WaitForMultipleObjects(exited ? 1 : 2, handles, FALSE, timeout) == WAIT_FAILED) {
            wait_error = GetLastError();
            if (wait_error == 0) wait_error = ERROR_GEN_FAILURE;
            stop(Stopped::ended, OutputStream::out);
            gone = WaitForSingleObject(process.get(), exit_after_end_ms) == WAIT_OBJECT_0;
            break;
        }
    }

    // A reader still blocked is held up by something outside the job: its
    // read is cancelled, and a reader that still does not end is left behind.
    for (Reader& reader : readers->streams) {
        std::lock_guard lock(reader.mutex);
        if (reader.done) continue;
        reader.abandoned = true;
        if (reader.thread) CancelSynchronousIo(reader.thread.get());
    }
    const auto give_up = Clock::now() + std::chrono::milliseconds(200);
    while (!readers_done()) {
        const auto now = Clock::now();
        if (now >= give_up) break;
        WaitForSingleObject(readers->wake.get(), millis_until(give_up, now));
    }
    for (int i = 0; i < 2; ++i) {
        Reader& reader = readers->streams[i];
        bool done = false;
        {
            std::lock_guard lock(reader.mutex);
            done = reader.done;
            reader.abandoned = true;
            (i == 0 ? result.out : result.err) = std::move(reader.data);
        }
        if (done) reader_threads[i].join();
        else reader_threads[i].detach();
    }

    // A daemon that holds none of its pipes is a leftover too; it would end
    // with the job's handle in any case.
    if (result.stopped == Stopped::no) end_leftovers();
    if (wait_error != 0) throw Error::from_os(static_cast<int>(wait_error));
    if (!gone) {
        // As on Linux: the child is named as not ended, and it has no status
        // of its own to report. Its job still ends it when the suite exits.
        result.status_known = false;
        result.unended.push_back(static_cast<long>(GetProcessId(process.get())));
        return result;
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.get(), &exit_code)) throw_last_error();
    result.status.code = static_cast<std::int32_t>(exit_code);
    return result;
}

// Not built here: a process of the same user may open this one to debug it.
void refuse_debuggers() noexcept {}

// A job object already owns every descendant here: there is no keeper.
void use_keepers(bool) noexcept {}

// Not built here: a low-integrity token with a labelled home would do it,
// and Wine, where it would be tested, enforces no integrity levels.
std::optional<std::string> confinement_limit() {
    return std::string("writes outside the home cannot be refused here: confinement is not built for Windows");
}

bool confinement_refuses() { return false; }

void end_running_processes() noexcept { detail::end_all_runs(std::chrono::milliseconds(5000)); }

} // namespace platform
