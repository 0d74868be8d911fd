#include <csignal>

#include "cli/run.hpp"
#include "engine/probe.hpp"

int main(int argc, char** argv) {
    // A closed pipe must surface as a write error (exit 1), not kill us silently.
    std::signal(SIGPIPE, SIG_IGN);
    scanner::raiseDescriptorLimit();
    scanner::cli::FdWriter out(1, "/dev/stdout");
    scanner::cli::FdWriter err(2, "/dev/stderr");
    scanner::Engine engine;
    return scanner::cli::run({argv + 1, argv + argc}, out, err, engine);
}
