#pragma once
// The older streaming scan: one helper run per named interface (or one over all),
// every line passed to the page as an event of the same kind, then "done".
#include <cstdint>
#include <string>
#include <vector>

#include "config/unified_scan_options.hpp"
#include "scan/scanner_command.hpp"
#include "tdl/context.hpp"

namespace locator {

class ScanSession;

// The command base with the flags options.mode asks for.
[[nodiscard]] ScannerCommand streamArgs(ScannerCommand base, const ScanOptions& options);

// Runs in the background task of StartStreamingScan; its outcome reaches the page only
// as events. True when every run ended and "done" was sent: the scan is then over.
bool runLegacyStreamingScan(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                            const std::vector<std::string>& interfaceNames, const ScanOptions& options);

}  // namespace locator
