#pragma once
// Process-wide settings a program makes once, at its start or before many connections.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tdl {

// The program's arguments in UTF-8, argv[0] included. Windows hands main() its
// arguments in the ANSI code page, which garbles any name outside it (an adapter called
// "Подключение 2"), so there they are read from the UTF-16 command line instead.
[[nodiscard]] std::vector<std::string> commandLineArguments(int argc, char** argv);

// A write to a closed pipe or socket fails with an error instead of ending the process.
void ignoreBrokenPipe();

// Raises the limit on open descriptors (sockets included) as far as the system allows.
void raiseDescriptorLimit();

// How many descriptors the process may hold open; nullopt when they are not limited
// (or the limit cannot be read).
[[nodiscard]] std::optional<long long> descriptorLimit();

// How many sockets to hold open at once: wanted, but never more than the descriptors the
// limit leaves after reserved of them for everything else; at least one.
[[nodiscard]] inline long long socketBudget(long long wanted, long long reserved) {
    long long budget = std::max(1LL, wanted);
    if (auto limit = descriptorLimit()) budget = std::min(budget, std::max(1LL, *limit - reserved));
    return budget;
}

}  // namespace tdl
