#pragma once
// Process-wide settings a program makes once, at its start or before many connections.
#include <optional>

namespace tdl {

// A write to a closed pipe or socket fails with an error instead of ending the process.
void ignoreBrokenPipe();

// Raises the limit on open descriptors (sockets included) as far as the system allows.
void raiseDescriptorLimit();

// How many descriptors the process may hold open; nullopt when they are not limited
// (or the limit cannot be read).
[[nodiscard]] std::optional<long long> descriptorLimit();

}  // namespace tdl
