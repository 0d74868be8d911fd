// POSIX child processes. Written by hand because the child needs steps no library
// offers together: its own process group, a parent-death signal, and an exec failure
// reported back to the parent.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tdl/process.hpp"
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tdl {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Every descriptor the child dup2()s onto 0..2 must itself be above 2, or one dup2
// could overwrite another before it is copied (possible when the application closed
// its standard streams).
bool moveAboveStandard(Fd& fd) {
    if (fd.get() > 2) return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd = Fd(moved);
    return true;
}

struct Pipe {
    Fd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
    Pipe p{Fd(fds[0]), Fd(fds[1])};
    if (!moveAboveStandard(p.read) || !moveAboveStandard(p.write)) {
        return fail("pipe: " + errnoText(errno));
    }
    return p;
}

// What the child reports through the exec-failure pipe: the step that failed and errno.
enum Step : int { stepSetup = 1, stepWorkingDirectory = 2, stepExec = 3 };

// Everything the child needs, prepared before fork so the child allocates nothing.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* workingDirectory;  // nullptr keeps the parent's
    int in, out, err, report;      // all above 2 and close-on-exec
    pid_t parent;
};

// Runs in the forked child: only async-signal-safe calls until exec, because the
// parent is multi-threaded and another thread may have held a lock at fork time.
[[noreturn]] void runChild(const ChildPlan& p) {
    auto failAt = [&](int step) {
        int message[2] = {step, errno};
        (void)!::write(p.report, message, sizeof message);
        ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) failAt(stepSetup);
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failAt(stepSetup);
    // The parent may have died before prctl took effect; then nobody would kill us.
    if (::getppid() != p.parent) ::_exit(127);
#endif
    if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) failAt(stepSetup);
#ifdef __linux__
    // Descriptors other code opened without close-on-exec must not reach the child.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    if (p.workingDirectory != nullptr && ::chdir(p.workingDirectory) != 0) {
        failAt(stepWorkingDirectory);
    }
    // Handlers and an ignored SIGPIPE would otherwise carry over; the spawner thread
    // blocks every signal, so the child starts with all of them blocked until here.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &byDefault, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path, p.argv, p.envp);
    failAt(stepExec);
    ::_exit(127);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
int childEntry(void* plan) { runChild(*static_cast<const ChildPlan*>(plan)); }
#endif

// PR_SET_PDEATHSIG fires when the *thread* that forked the child exits, not the
// process. So every fork happens on this one thread, started on first use and never
// ended: the signal then fires exactly when the application goes away.
class Spawner {
public:
    struct Request {
        ChildPlan plan;
        Fd in, out, err, report;  // the child's ends; closed here right after fork
        int result = 0;           // pid, or -errno
        bool done = false;
    };

    static Spawner& instance() {
        // Leaked on purpose: the thread outlives static destruction.
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    int spawn(Request& request) {
        std::unique_lock lock(mu_);
        queue_.push_back(&request);
        queued_.notify_one();
        done_.wait(lock, [&] { return request.done; });
        return request.result;
    }

private:
    Spawner() {
        // Blocked here, signals go to application threads; children start blocked too.
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    [[noreturn]] void run() {
        for (;;) {
            Request* request;
            {
                std::unique_lock lock(mu_);
                queued_.wait(lock, [this] { return !queue_.empty(); });
                request = queue_.front();
                queue_.pop_front();
            }
            request->plan.parent = ::getpid();
            pid_t pid = startChild(request->plan);
            int error = errno;
            // Also from this side, so a kill of the group can never miss a child that
            // has not reached its own setpgid yet (fails harmlessly after exec).
            if (pid > 0) (void)::setpgid(pid, pid);
            // Closed before the next fork, so no other child holds them past its exec.
            request->in.reset();
            request->out.reset();
            request->err.reset();
            request->report.reset();
            {
                // The requester may free the request as soon as this lock is released.
                std::lock_guard lock(mu_);
                request->result = pid > 0 ? pid : -error;
                request->done = true;
            }
            done_.notify_all();
        }
    }

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    // The child borrows this process's memory until it execs, on a stack of its own, as
    // posix_spawn's child does: no page tables are copied, which for an application
    // holding a large heap costs more than a short helper's whole run. This thread waits
    // meanwhile (CLONE_VFORK), and runChild writes nothing but its own stack.
    pid_t startChild(const ChildPlan& plan) {
        return ::clone(childEntry, childStack_ + sizeof childStack_, CLONE_VM | CLONE_VFORK | SIGCHLD,
                       const_cast<ChildPlan*>(&plan));
    }
    alignas(64) char childStack_[64 * 1024];
#else
    // AddressSanitizer keeps its shadow of the stacks in the shared memory, so a child
    // borrowing it would poison the parent's: sanitizer builds fork.
    pid_t startChild(const ChildPlan& plan) {
        pid_t pid = ::fork();
        if (pid == 0) runChild(plan);
        return pid;
    }
#endif

    std::mutex mu_;
    std::condition_variable queued_, done_;
    std::deque<Request*> queue_;
};

struct Started {
    pid_t pid;
    Fd out, err;
};

int retryOnInterrupt(auto call) {
    int r;
    do r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

Result<Started> spawnChild(const ProcessOptions& options) {
    if (options.argv.empty()) return fail("start: empty command line");
    const std::string& program = options.argv.front();
    auto startError = [&](std::string cause) { return fail("start " + program + ": " + cause); };

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devNull.get() < 0 || !moveAboveStandard(devNull)) {
        return startError("/dev/null: " + errnoText(errno));
    }
    auto out = makePipe();
    if (!out) return startError(out.error().message());
    auto err = makePipe();
    if (!err) return startError(err.error().message());
    auto report = makePipe();
    if (!report) return startError(report.error().message());

    Spawner::Request request{
        .plan = {.path = argv[0],
                 .argv = argv.data(),
                 .envp = options.environment ? envp.data() : environ,
                 .workingDirectory = options.workingDirectory ? options.workingDirectory->c_str() : nullptr,
                 .in = devNull.get(),
                 .out = out->write.get(),
                 .err = err->write.get(),
                 .report = report->write.get(),
                 .parent = 0},
        .in = std::move(devNull),
        .out = std::move(out->write),
        .err = std::move(err->write),
        .report = std::move(report->write),
    };
    int pid;
    try {
        pid = Spawner::instance().spawn(request);
    } catch (const std::exception& e) {
        return startError(e.what());
    }
    if (pid < 0) return startError(errnoText(-pid));

    // End-of-file means exec succeeded (the report end was close-on-exec).
    int message[2];
    size_t got = 0;
    while (got < sizeof message) {
        ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof message) {
        int status;
        (void)retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
        std::string reason = errnoText(message[1]);
        if (message[0] == stepWorkingDirectory) {
            return startError("working directory " + *options.workingDirectory + ": " + reason);
        }
        if (message[0] == stepSetup) return startError("set up child: " + reason);
        return startError(reason);
    }
    return Started{pid, std::move(out->read), std::move(err->read)};
}

Result<size_t> readSome(const Fd& fd, std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(errnoText(errno));
    }
}

// Before reaping only: until then the pid (and so the group id) cannot be reused.
void killGroup(pid_t pid) {
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);  // in case the child moved itself to another group
}

}  // namespace

struct ChildProcess::Impl {
    struct KillOnStop {
        Impl* self;
        void operator()() const noexcept { self->kill(); }
    };

    Impl(Started s, std::stop_token t)
        : pid(s.pid), out(std::move(s.out)), err(std::move(s.err)), token(std::move(t)) {}

    ~Impl() {
        onStop.reset();  // first: it may be running on another thread and need mu
        std::lock_guard lock(mu);
        if (!reaped) {
            killGroup(pid);
            reapLocked();
        }
    }

    void kill() {
        std::lock_guard lock(mu);
        if (!reaped) killGroup(pid);
    }

    // Waits for exit without reaping, then kills what is left of the group and reaps;
    // reaping stays under mu so no kill can reach a reused pid.
    Status wait() {
        {
            std::lock_guard lock(mu);
            if (reaped) return {};
        }
        siginfo_t info{};
        if (retryOnInterrupt([&] { return ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT); }) < 0) {
            return fail("wait for child: " + errnoText(errno));
        }
        std::lock_guard lock(mu);
        if (!reaped) {
            killGroup(pid);
            reapLocked();
        }
        return {};
    }

    void reapLocked() {
        (void)retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
        reaped = true;
    }

    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

    const pid_t pid;
    Fd out, err;
    std::stop_token token;
    std::mutex mu;
    bool reaped = false;
    int status = 0;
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
int ChildProcess::processId() const { return impl_->pid; }

Result<int> ChildProcess::wait() {
    if (auto s = impl_->wait(); !s) return std::unexpected(s.error());
    if (impl_->token.stop_requested()) return fail(Error::cancelled());
    return impl_->exitCode();
}

Result<ProcessOutput> runProcess(const Context& ctx, const ProcessOptions& options) {
    if (ctx.cancelled()) return fail(Error::cancelled());
    // Cancellation wakes the poll below through this pipe.
    auto wake = makePipe();
    if (!wake) return std::unexpected(wake.error());
    for (int fd : {wake->read.get(), wake->write.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);

    auto child = ChildProcess::start(ctx, options);
    if (!child) return std::unexpected(child.error());
    ChildProcess::Impl& c = *child->impl_;
    std::stop_callback onStop(ctx.token(), [fd = wake->write.get()]() noexcept {
        char byte = 1;
        (void)!::write(fd, &byte, 1);
    });

    // Without a pidfd (old kernels) the exit is noticed by polling every few ms.
    Fd exitFd;
#ifdef __linux__
    // Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    exitFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0)));
#endif
    for (int fd : {c.out.get(), c.err.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);

    ProcessOutput output;
    struct Stream {
        Fd& fd;
        std::string& text;
    };
    Stream streams[] = {{c.out, output.standardOutput}, {c.err, output.standardError}};
    bool exited = false;
    char buffer[65536];
    while (c.out.get() >= 0 || c.err.get() >= 0 || !exited) {
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {wake->read.get(), POLLIN, 0};
        for (auto& s : streams) {
            if (s.fd.get() >= 0) fds[n++] = {s.fd.get(), POLLIN, 0};
        }
        if (!exited && exitFd.get() >= 0) fds[n++] = {exitFd.get(), POLLIN, 0};
        int timeout = !exited && exitFd.get() < 0 ? 20 : -1;
        if (::poll(fds, n, timeout) < 0) {
            if (errno == EINTR) continue;
            return fail("wait for " + options.argv.front() + ": " + errnoText(errno));
        }
        // The child is killed and reaped by its destructor on the way out.
        if (ctx.cancelled()) return fail(Error::cancelled());
        // One read per stream and round keeps a chatty child from starving the other
        // stream or the cancellation check.
        for (auto& s : streams) {
            if (s.fd.get() < 0) continue;
            ssize_t got = ::read(s.fd.get(), buffer, sizeof buffer);
            if (got > 0) {
                s.text.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                s.fd.reset();
            }
        }
        if (!exited) {
            siginfo_t info{};
            info.si_pid = 0;
            int r = ::waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT);
            // ECHILD: reaped behind our back (SIGCHLD ignored); wait() reports it.
            exited = (r == 0 && info.si_pid == c.pid) || (r < 0 && errno == ECHILD);
            // What is left of the group could hold the pipes open forever.
            if (exited) c.kill();
        }
    }
    auto code = child->wait();
    if (!code) return std::unexpected(code.error());
    output.exitCode = c.exitCode();
    output.signal = c.signal();
    return output;
}

}  // namespace tdl
