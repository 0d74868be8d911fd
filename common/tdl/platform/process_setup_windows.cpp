#include "tdl/process_setup.hpp"

namespace tdl {

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails with an error.
void ignoreBrokenPipe() {}

// Sockets are handles, not C runtime descriptors, and have no per-process limit to raise.
void raiseDescriptorLimit() {}

std::optional<long long> descriptorLimit() { return std::nullopt; }

}  // namespace tdl
