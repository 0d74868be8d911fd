// Child processes on POSIX: the test shims, and what only POSIX has (signals, process
// groups, descriptors). The children here are /bin/sh scripts only for convenience;
// production code never runs a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_test_support.hpp"

namespace tdl::test {

std::string helperProgram() { return TDL_PROCESS_TEST_HELPER; }

// The count includes the descriptor that the directory iterator itself holds open, so only the
// difference between two counts has a meaning.
size_t openHandleCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// True for a child still running (waitpid returns 0) as well as for an exited one, which this call
// then reaps. Only -1 with ECHILD means that no child is left.
bool childLeftUnreaped() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

// A positive pid reaches that one process; other members of its group keep running.
void killProcessOnly(ProcessId pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

void setVariable(const std::string& name, const char* value) {
    // Null removes the variable, whereas an empty string would leave it set but empty.
    if (value != nullptr) {
        ::setenv(name.c_str(), value, 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::vector<StartFailure> startFailures() {
    return {
        {{.argv = {"/no/such"}}, "start /no/such: No such file or directory"},
        {{.argv = {"/proc"}}, "start /proc: Permission denied"},
        {{.argv = {"/bin/true"}, .workingDirectory = "/no/such/dir"},
         "start /bin/true: working directory /no/such/dir: No such file or directory"},
        {{}, "start: empty command line"},
    };
}

namespace {

ProcessOptions shell(std::string script) { return {.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST_F(ProcessTest, StartsChildrenAsPosixExpects) {
    // Opened without close-on-exec, as careless code elsewhere in the application might.
    int stray = ::fcntl(2, F_DUPFD, 50);
    ASSERT_GE(stray, 50);
    // The shell in the child expands $$, so the path names the child's own descriptor table, not
    // that of the test.
    const std::string strayPath = "/proc/$$/fd/" + std::to_string(stray);

    // A death by signal is expected as -1 with the signal number, and the output written before it
    // must still arrive. In the echo row a shell would have split "a  b" and expanded the other
    // two arguments. The group row reads the fifth field of the stat line, the process group id,
    // which equals the pid only in a leader.
    const RunCase cases[] = {
        {"death by a signal", shell("printf partial; kill -KILL $$"), {-1, SIGKILL, "partial", ""}},
        {"argv reaches the program verbatim",
         {.argv = {"/bin/echo", "a  b", "$HOME", "*"}},
         {0, 0, "a  b $HOME *\n", ""}},
        {"standard input is the null device", shell("readlink /proc/self/fd/0"), {0, 0, "/dev/null\n", ""}},
        {"leads its own process group",
         shell("read -r _ _ _ _ group _ < /proc/$$/stat; [ \"$group\" = $$ ] && echo leader"),
         {0, 0, "leader\n", ""}},
        {"no stray descriptor", shell("[ -e " + strayPath + " ] && echo leaked || echo clean"), {0, 0, "clean\n", ""}},
    };
    for (const auto& c : cases) expectRun(c);
    ::close(stray);
}

}  // namespace
}  // namespace tdl::test
