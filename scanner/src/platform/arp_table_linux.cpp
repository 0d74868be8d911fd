/*
 * Reads the kernel's ARP table whole into memory and hands the text to parseProcNetArp. Table
 * fixes the path to the proc file, while readProcNetArp takes any path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arp/arp.hpp"

namespace scanner::arp {

namespace {
constexpr const char* kProcNetArp = "/proc/net/arp";

tdl::Error readError(const std::string& path, int err) {
    return tdl::Error("read ARP table " + path + ": " + std::strerror(err));
}
}  // namespace

tdl::Result<std::vector<Entry>> readProcNetArp(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tdl::fail(readError(path, errno));
    std::string text;
    char buf[16384];
    // A proc file reports no useful size, so read until a call returns 0.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Closing may overwrite errno, so the read's error is kept first.
            int err = errno;
            ::close(fd);
            return tdl::fail(readError(path, err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return parseProcNetArp(text);
}

tdl::Result<std::vector<Entry>> Table(const tdl::Context&) { return readProcNetArp(kProcNetArp); }

}  // namespace scanner::arp
