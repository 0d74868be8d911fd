// Windows child processes. Written by hand for the same reasons as the POSIX twin: the
// child must start inside a job that ends it (and everything it starts) with us, inherit
// nothing but its three standard handles, and open no console window.
#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "tdl/platform/windows_text.hpp"
#include "tdl/process.hpp"

namespace tdl {
namespace {

using platform::systemMessage;
using platform::wide;

// Reads back as -1 from GetExitCodeProcess, as a killed child's code does on POSIX.
constexpr UINT kKilledExitCode = static_cast<UINT>(-1);

std::string lastError() { return systemMessage(GetLastError()); }

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// The child's standard handles are inheritable, but only those listed at CreateProcess
// reach it: a handle another thread makes inheritable meanwhile stays behind.
struct Pipe {
    Handle read, write;  // only the child's end, write, is inheritable
};

Result<Pipe> makePipe() {
    HANDLE r, w;
    if (!CreatePipe(&r, &w, nullptr, 0)) return fail("pipe: " + lastError());
    Pipe p{Handle(r), Handle(w)};
    if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return fail("pipe: " + lastError());
    return p;
}

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it back:
// backslashes are literal except in a run that ends at a quote, where each is doubled
// and the quote escaped; the run before the closing quote is doubled too.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

std::wstring commandLine(const std::vector<std::string>& argv) {
    // The program name follows other rules: it runs to the next quote, with no escapes
    // (and a Windows path holds no quote).
    std::wstring line = L"\"" + wide(argv.front()) + L"\"";
    for (size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        appendQuoted(line, wide(argv[i]));
    }
    return line;
}

// "K=V" entries as the system wants them: sorted by name ignoring case, each ended by a
// NUL, and the block by one more.
std::wstring environmentBlock(const std::vector<std::string>& environment) {
    std::vector<std::wstring> entries;
    for (const auto& e : environment) entries.push_back(wide(e));
    // A leading '=' belongs to the name (the per-drive directories "=C:=C:\...").
    auto name = [](const std::wstring& e) { return std::wstring_view(e).substr(0, e.find(L'=', 1)); };
    std::ranges::stable_sort(entries, [&](const std::wstring& a, const std::wstring& b) {
        auto x = name(a), y = name(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
               CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) block.append(e).push_back(L'\0');
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST holds a pointer to the list: keep both alive until
// CreateProcess returns.
class HandleListAttribute {
public:
    explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    ~HandleListAttribute() {
        if (ready_) DeleteProcThreadAttributeList(list());
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return fail(lastError());
        ready_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return fail(lastError());
        }
        return list();
    }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    bool ready_ = false;
};

// Kill-on-close: when the last handle to the job goes, with us or when we are killed,
// the system ends every process in it, grandchildren included.
Result<Handle> makeJob() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail("job: " + lastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A crash ends the child at once instead of waiting on an error report no one sees.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return fail("job: " + lastError());
    }
    return job;
}

struct Started {
    Handle process, job, out, err;
};

Result<Started> spawnChild(const ProcessOptions& options) {
    if (options.argv.empty()) return fail("start: empty command line");
    const std::string& program = options.argv.front();
    auto startError = [&](std::string cause) { return fail("start " + program + ": " + cause); };

    // A NUL would end the command line or the environment block early.
    auto hasNul = [](const std::vector<std::string>& list) {
        return std::ranges::any_of(list, [](const std::string& s) { return s.find('\0') != std::string::npos; });
    };
    if (hasNul(options.argv)) return startError("an argument holds a NUL character");
    if (options.environment && hasNul(*options.environment)) {
        return startError("an environment entry holds a NUL character");
    }

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle in(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!in) return startError("NUL: " + lastError());
    auto out = makePipe();
    if (!out) return startError(out.error().message());
    auto err = makePipe();
    if (!err) return startError(err.error().message());
    auto job = makeJob();
    if (!job) return startError(job.error().message());

    HandleListAttribute inherited({in.get(), out->write.get(), err->write.get()});
    auto attributes = inherited.build();
    if (!attributes) return startError("handle list: " + attributes.error().message());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.get();
    startup.StartupInfo.hStdOutput = out->write.get();
    startup.StartupInfo.hStdError = err->write.get();
    startup.lpAttributeList = *attributes;

    const std::wstring path = wide(program);
    std::wstring line = commandLine(options.argv);
    std::wstring environment = options.environment ? environmentBlock(*options.environment) : std::wstring();
    const std::wstring directory = options.workingDirectory ? wide(*options.workingDirectory) : std::wstring();
    // Suspended until it is in the job, so nothing it starts can escape the job. No
    // console for a console program; a windowed one (the browser) shows its window as usual.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        options.environment ? environment.data() : nullptr,
                        options.workingDirectory ? directory.c_str() : nullptr, &startup.StartupInfo, &info)) {
        const DWORD error = GetLastError();
        if (options.workingDirectory) {
            const DWORD attributes = GetFileAttributesW(directory.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                const DWORD why = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
                return startError("working directory " + *options.workingDirectory + ": " + systemMessage(why));
            }
        }
        return startError(systemMessage(error));
    }
    Handle process(info.hProcess), thread(info.hThread);
    if (!AssignProcessToJobObject(job->get(), process.get())) {
        const std::string why = lastError();
        TerminateProcess(process.get(), kKilledExitCode);
        WaitForSingleObject(process.get(), INFINITE);
        return startError("job: " + why);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::string why = lastError();
        TerminateJobObject(job->get(), kKilledExitCode);
        WaitForSingleObject(process.get(), INFINITE);
        return startError(why);
    }
    return Started{std::move(process), std::move(*job), std::move(out->read), std::move(err->read)};
}

Result<size_t> readSome(const Handle& pipe, std::span<char> buffer) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), MAXDWORD));
    for (;;) {
        DWORD got = 0;
        if (ReadFile(pipe.get(), buffer.data(), want, &got, nullptr)) {
            // A zero-byte write arrives as a zero-byte read; only a broken pipe is the end.
            if (got > 0 || want == 0) return got;
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) return 0;  // every writer is gone
        return fail(systemMessage(error));
    }
}

}  // namespace

struct ChildProcess::Impl {
    struct KillOnStop {
        Impl* self;
        void operator()() const noexcept { self->kill(); }
    };

    Impl(Started s, std::stop_token t)
        : process(std::move(s.process)),
          job(std::move(s.job)),
          out(std::move(s.out)),
          err(std::move(s.err)),
          token(std::move(t)) {}

    ~Impl() {
        onStop.reset();  // first: it may be running on another thread
        kill();
        WaitForSingleObject(process.get(), INFINITE);
    }

    // Harmless on an empty job; the handle stays open until the destructor.
    void kill() { TerminateJobObject(job.get(), kKilledExitCode); }

    // Ends what is left of the job once the child exits: a grandchild could hold the
    // pipes open for ever.
    Result<int> wait() {
        if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
            return fail("wait for child: " + lastError());
        }
        kill();
        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code)) return fail("wait for child: " + lastError());
        return static_cast<int>(code);
    }

    Handle process, job, out, err;
    std::stop_token token;
    std::optional<std::stop_callback<KillOnStop>> onStop;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(const Context& ctx, const ProcessOptions& options) {
    if (ctx.cancelled()) return fail(Error::cancelled());
    auto started = spawnChild(options);
    if (!started) return std::unexpected(started.error());
    auto impl = std::make_unique<Impl>(std::move(*started), ctx.token());
    // Runs at once if ctx was cancelled meanwhile.
    impl->onStop.emplace(impl->token, Impl::KillOnStop{impl.get()});
    if (ctx.cancelled()) return fail(Error::cancelled());
    return ChildProcess(std::move(impl));
}

Result<size_t> ChildProcess::readStdout(std::span<char> buffer) { return readSome(impl_->out, buffer); }
Result<size_t> ChildProcess::readStderr(std::span<char> buffer) { return readSome(impl_->err, buffer); }
void ChildProcess::kill() { impl_->kill(); }
int ChildProcess::processId() const { return static_cast<int>(GetProcessId(impl_->process.get())); }

Result<int> ChildProcess::wait() {
    auto code = impl_->wait();
    if (!code) return code;
    if (impl_->token.stop_requested()) return fail(Error::cancelled());
    return code;
}

Result<ProcessOutput> runProcess(const Context& ctx, const ProcessOptions& options) {
    auto child = ChildProcess::start(ctx, options);
    if (!child) return std::unexpected(child.error());
    ChildProcess::Impl& c = *child->impl_;

    // Anonymous pipes cannot be waited on, so each stream has a reader thread while this
    // one waits for the exit; a cancel kills the job, which ends all three.
    ProcessOutput output;
    Status outRead, errRead;
    auto drain = [](const Handle& pipe, std::string& text, Status& status) {
        char buffer[65536];
        for (;;) {
            auto got = readSome(pipe, buffer);
            if (!got) {
                status = std::unexpected(got.error());
                return;
            }
            if (*got == 0) return;
            text.append(buffer, *got);
        }
    };
    {
        std::jthread outReader, errReader;
        try {
            outReader = std::jthread(drain, std::cref(c.out), std::ref(output.standardOutput), std::ref(outRead));
            errReader = std::jthread(drain, std::cref(c.err), std::ref(output.standardError), std::ref(errRead));
        } catch (const std::system_error& e) {
            c.kill();  // ends a reader already started, before it is joined
            return fail("start " + options.argv.front() + ": " + e.what());
        }
        WaitForSingleObject(c.process.get(), INFINITE);
        c.kill();
    }
    auto code = child->wait();
    if (!code) return std::unexpected(code.error());
    if (!outRead) return fail("read " + options.argv.front() + ": " + outRead.error().message());
    if (!errRead) return fail("read " + options.argv.front() + ": " + errRead.error().message());
    output.exitCode = *code;
    return output;
}

}  // namespace tdl
