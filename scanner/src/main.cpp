#include "cli/run.hpp"
#include "tdl/process_setup.hpp"

int main(int argc, char** argv) {
    // A closed pipe must surface as a write error (exit 1), not kill us silently.
    tdl::ignoreBrokenPipe();
    // Every probe in flight holds a socket.
    tdl::raiseDescriptorLimit();
    scanner::cli::FdWriter out(1, "/dev/stdout");
    scanner::cli::FdWriter err(2, "/dev/stderr");
    scanner::Engine engine;
    return scanner::cli::run({argv + 1, argv + argc}, out, err, engine);
}
