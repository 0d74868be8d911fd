/*
 * Reads the kernel's own count from Linux procfs; where that file can't be opened, the result is
 * -1.
 */
#include <fstream>
#include <string>

#include "thread_count.hpp"

namespace scanner::testing {

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // stoi skips the whitespace after the colon.
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

}  // namespace scanner::testing
