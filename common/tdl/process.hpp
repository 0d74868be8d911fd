#pragma once
// Child processes: started from an argv vector (never a shell), in their own process
// group (on Windows a job of their own), with standard input from the null device and
// pipes for standard output and error; killed as a group and reaped when their Context
// is cancelled, so that no child outlives the run that started it, and none outlives the
// application.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace tdl {

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program path; no PATH search
    std::optional<std::string> workingDirectory;
    std::optional<std::vector<std::string>> environment;  // "K=V"; nullopt inherits
};

struct ProcessOutput {
    int exitCode = -1;  // exit status, or -1 when killed by a signal (on Windows: by us)
    int signal = 0;     // the terminating signal; 0 if it exited, and always on Windows
    std::string standardOutput;
    std::string standardError;
};

// Runs to completion and captures both streams. When the child exits, whatever is left
// of its process group is killed so the pipes reach end-of-file. Cancelling ctx kills
// the process group and returns the cancellation error. A program that cannot be
// started fails with "start <program>: <reason>".
[[nodiscard]] Result<ProcessOutput> runProcess(const Context& ctx, const ProcessOptions& options);

// A running child whose output the caller reads incrementally.
class ChildProcess {
public:
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // Kills the group and reaps the child if still running, then closes the pipes:
    // finish any reads first.
    ~ChildProcess();

    // Cancelling ctx later kills the process group (which ends the caller's reads).
    [[nodiscard]] static Result<ChildProcess> start(const Context& ctx, const ProcessOptions& options);

    // Blocking reads of the child's standard output and error: the bytes read into
    // buffer, 0 at the end of the stream (also once the group is killed), or the read
    // error. Each stream has one reader at a time; the two may be read from two threads.
    [[nodiscard]] Result<size_t> readStdout(std::span<char> buffer);
    [[nodiscard]] Result<size_t> readStderr(std::span<char> buffer);
    // Kills the whole process group (SIGKILL; on Windows the job); harmless when already
    // gone. Thread-safe.
    void kill();
    // The system's identifier of the child (to find what it shows, e.g. its window).
    [[nodiscard]] int processId() const;
    // Waits for exit and reaps; returns the exit code (-1 when killed by a signal), or
    // the cancellation error when the start Context was cancelled. One waiter at a time.
    [[nodiscard]] Result<int> wait();

private:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;

    friend Result<ProcessOutput> runProcess(const Context&, const ProcessOptions&);
};

}  // namespace tdl
