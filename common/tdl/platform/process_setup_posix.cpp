/*
 * Sets process-wide signal and descriptor limits through POSIX calls, without reporting failures.
 */
#include <sys/resource.h>

#include <csignal>

#include "tdl/process_setup.hpp"

namespace tdl {

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

// A write to a closed pipe then fails with EPIPE instead of ending the process.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        // No privilege is needed up to the hard limit: soft 1024, hard 4096 becomes 4096.
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

std::optional<long long> descriptorLimit() {
    rlimit lim{};
    // A failed query and an unlimited setting both give nullopt.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<long long>(lim.rlim_cur);
}

}  // namespace tdl
