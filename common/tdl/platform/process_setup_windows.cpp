#include <windows.h>

#include "tdl/process_setup.hpp"
// After the types it uses.
#include <shellapi.h>

#include "tdl/platform/windows_text.hpp"

namespace tdl {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    // Only when memory runs out: the narrow arguments are better than none.
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(platform::utf8(wide[i]));
    LocalFree(wide);
    return out;
}

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails with an error.
void ignoreBrokenPipe() {}

// Sockets are handles, not C runtime descriptors, and have no per-process limit to raise.
void raiseDescriptorLimit() {}

std::optional<long long> descriptorLimit() { return std::nullopt; }

}  // namespace tdl
