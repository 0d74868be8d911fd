#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scanner::cli {

tdl::Status FdWriter::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tdl::fail("write " + name_ + ": " + std::strerror(errno));
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

tdl::Status StringWriter::write(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.append(text);
    return {};
}

std::string StringWriter::text() const {
    std::lock_guard lock(mu_);
    return text_;
}

tdl::Status LineWriter::writeLine(const tdl::Json& event) { return writeLine(tdl::dumpCompact(event)); }

tdl::Status LineWriter::writeLine(std::string line) {
    line += '\n';
    std::lock_guard lock(mu_);
    return out_.write(line);
}

tdl::Status writeScanJSON(Writer& out, const ScanResult& result) {
    return out.write(tdl::dumpIndented(toJson(result)) + "\n");
}

}  // namespace scanner::cli
