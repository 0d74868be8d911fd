// Test helper for the process tests: starts `sleep 30` from a thread that exits at
// once, prints the sleeper's pid, then waits to be killed. The sleeper must survive the
// thread and die with this process.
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
        auto started = tdl::ChildProcess::start(tdl::Context::background(), {.argv = {"/bin/sleep", "30"}});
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
    std::printf("%d\n", child->pid());
    std::fflush(stdout);
    for (;;) ::pause();
}
