#include "cli/output.hpp"

namespace scanner::cli {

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
