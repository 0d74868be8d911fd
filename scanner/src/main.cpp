#include "cli/output.hpp"
#include "cli/run.hpp"
#include "tdl/process_setup.hpp"

int main(int argc, char** argv) {
    // A closed pipe must surface as a write error (exit 1), not kill us silently.
    tdl::ignoreBrokenPipe();
    // Every probe in flight holds a socket.
    tdl::raiseDescriptorLimit();
    scanner::cli::StandardStreamWriter out(scanner::cli::StandardStreamWriter::Stream::output);
    scanner::cli::StandardStreamWriter err(scanner::cli::StandardStreamWriter::Stream::error);
    scanner::Engine engine;
    std::vector<std::string> args = tdl::commandLineArguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());  // the program's own name
    return scanner::cli::run(args, out, err, engine);
}
