#pragma once
// The helper's command dispatch: commands, flags, exit codes and output formats.
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "engine/engine.hpp"

namespace scanner::cli {

// Exit codes: 0 success, 1 run failure, 2 usage error.
int run(const std::vector<std::string>& args, Writer& out, Writer& err, Engine& engine);

std::string usageText();

struct ParsedOptions {
    int exitCode = 0;  // non-zero: parsing failed and the run ends with it
    Options options;
};
ParsedOptions parseScannerOptions(const std::string& command, const std::vector<std::string>& args, Writer& err);

std::vector<long long> parsePorts(const std::string& text);

}  // namespace scanner::cli
