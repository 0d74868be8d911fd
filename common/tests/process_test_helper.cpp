// Test helper for the process tests: starts a sleeper from a thread that exits at once,
// prints the sleeper's pid, then waits to be killed. The sleeper must survive the thread
// and die with this process.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tdl/process.hpp"

int main() {
    std::optional<tdl::ChildProcess> child;
    std::string error;
    std::thread([&] {
        auto started = tdl::ChildProcess::start(tdl::Context::background(),
                                                {.argv = {"/bin/sh", "-c", "echo $$; exec /bin/sleep 30"}});
        if (started) {
            child.emplace(std::move(*started));
        } else {
            error = started.error().message();
        }
    }).join();
    if (!child) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The sleeper tells its own pid.
    std::string line;
    char c;
    for (tdl::Result<size_t> n; (n = child->readStdout({&c, 1})) && *n == 1 && c != '\n';) line += c;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
