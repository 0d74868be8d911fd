/*
 * Starts Winsock 2.2 on first use and words its errors.
 */
#include "platform/winsock_windows.hpp"

#include <winsock2.h>

#include <cstdint>

#include "tdl/platform/windows_text.hpp"

namespace scanner::platform {

tdl::Status winsockReady() {
    static const int rc = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error code directly instead of through WSAGetLastError. The stored
    // code makes later calls repeat a failure without another attempt.
    if (rc != 0) return tdl::fail("start Winsock: " + tdl::platform::systemMessage(static_cast<uint32_t>(rc)));
    return {};
}

std::string socketError() { return tdl::platform::systemMessage(static_cast<uint32_t>(WSAGetLastError())); }

}  // namespace scanner::platform
