#pragma once
// What the helper client's benchmark asks of the system, one file per platform
// (scanner_client_bench_posix.cpp, scanner_client_bench_windows.cpp).
#include <filesystem>
#include <string>

namespace bench {

// Milliseconds from starting `scanner interfaces` (output discarded) until it has ended;
// negative when it could not start.
double bareRun(const std::string& scanner);

// A stand-in helper in dir that, run as `helper stream`, starts a child that sleeps,
// reports that child's group or process as {"type":"pgid","count":N}, and waits.
std::string makeStandInHelper(const std::filesystem::path& dir, const std::string& self);

// Whether nothing of what the stand-in reported as N is left running.
bool helpersGone(int reported);

// The stand-in's own work when this program was started as one; -1 otherwise.
int runAsStandIn(int argc, char** argv);

}  // namespace bench
