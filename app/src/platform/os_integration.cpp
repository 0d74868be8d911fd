#include "platform/os_integration.hpp"

namespace locator {

const char* architectureName() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "unknown";
#endif
}

}  // namespace locator
