/*
 * Writes a whole text to standard output or standard error through the C runtime's descriptors,
 * both switched to binary mode before the first byte goes out.
 */
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cli/output.hpp"

namespace scanner::cli {

tdl::Status StandardStreamWriter::write(std::string_view text) {
    // Text mode would turn every line end into "\r\n": the reader of the lines expects "\n".
    static const bool binary = [] {
        (void)_setmode(_fileno(stdout), _O_BINARY);
        (void)_setmode(_fileno(stderr), _O_BINARY);
        // The value carries nothing: it gives the static an initialiser, which runs once however
        // many writers there are.
        return true;
    }();
    (void)binary;
    const bool output = stream_ == Stream::output;
    const int fd = _fileno(output ? stdout : stderr);
    while (!text.empty()) {
        // _write reports its count as an int, so a longer chunk could not be told from a failure.
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(text.size(), INT_MAX));
        const int n = ::_write(fd, text.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return tdl::fail(std::string("write ") + (output ? "standard output" : "standard error") + ": " +
                             std::strerror(errno));
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace scanner::cli
