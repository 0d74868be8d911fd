/*
 * Writes a whole text to standard output or standard error with the raw system call, repeating it
 * until nothing is left.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/output.hpp"

namespace scanner::cli {

tdl::Status StandardStreamWriter::write(std::string_view text) {
    const bool output = stream_ == Stream::output;
    const int fd = output ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return tdl::fail(std::string("write ") + (output ? "/dev/stdout" : "/dev/stderr") + ": " +
                             std::strerror(errno));
        }
        // The call may take part of the text: of 10 bytes with 4 taken, the next turn sends the
        // other 6.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace scanner::cli
