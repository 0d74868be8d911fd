// The helper client's benchmark on Linux: posix_spawn for the bare run, a shell script as
// the stand-in helper, and its process group read from /proc.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "scanner_client_bench.hpp"

extern char** environ;

namespace bench {

double bareRun(const std::string& scanner) {
    const char* argv[] = {scanner.c_str(), "interfaces", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, scanner.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string makeStandInHelper(const std::filesystem::path& dir, const std::string&) {
    auto script = dir / "helper";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '{\"type\":\"pgid\",\"count\":%s}\\n' \"$(ps -o pgid= $$ | tr -d ' ')\"\n"
                             "sleep 60 &\nsleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}

// No live process is left in the group. An orphaned grandchild that was killed stays a
// zombie until the machine's init reaps it, which is not ours to wait for.
bool helpersGone(int pgid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z') return false;
    }
    return true;
}

int runAsStandIn(int, char**) { return -1; }

}  // namespace bench
