#include "scan/legacy_stream.hpp"

#include <algorithm>

#include "scan/scanner_client.hpp"
#include "session/scan_session.hpp"
#include "tdl/strings.hpp"

namespace locator {

ScannerCommand streamArgs(ScannerCommand command, const ScanOptions& options) {
    const std::string& mode = options.mode;  // compared exactly, case included
    if (mode == "cache") {
        command.noMDNS();
    } else if (mode == "mdns") {
        command.noARP();
    } else if (mode == "dnsSd") {
        command.noARP();
        if (auto type = tdl::trim(options.dnsSdServiceType); !type.empty()) command.serviceType(type);
        if (auto domain = tdl::trim(options.dnsSdDomain); !domain.empty()) command.serviceDomain(domain);
    } else if (mode == "active") {
        command.noMDNS().activeProbe();
        if (options.prefixLength > 0) command.prefixLength(options.prefixLength);
        if (auto ip = tdl::trim(options.targetIP); !ip.empty()) command.targetIP(ip);
        if (options.officeSafeMode) command.timeoutMs(750).concurrency(16);
    }
    return command;
}

bool runLegacyStreamingScan(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                            const std::vector<std::string>& interfaceNames, const ScanOptions& options) {
    std::vector<std::string> names;
    for (const auto& n : interfaceNames) {
        std::string t = tdl::trim(n);
        if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(std::move(t));
    }
    std::vector<ScannerCommand> runs;
    for (const auto& n : names) runs.push_back(streamArgs(ScannerCommand("stream").interface(n), options));
    if (runs.empty()) runs.push_back(streamArgs(ScannerCommand("stream").all(), options));

    auto event = [scanID](const char* type) {
        ScanEvent e;
        e.scanId = scanID;
        e.type = type;
        return e;
    };
    auto handler = [&](const ScannerStreamEnvelope& line) -> tdl::Status {
        if (auto active = session.ensureActiveScan(scanID); !active) return active;
        if (line.type == "interfaces") {
            ScanEvent e = event("interfaces");
            e.interfaces = tdl::Json::array();
            for (const auto& i : line.interfaces) e.interfaces.push_back(tdl::Json(i));
            session.emitScanEvent(std::move(e));
        } else if (line.type == "device" && line.device) {
            ScanEvent e = event("device");
            e.device = line.deviceJson;  // as the helper printed it
            session.emitScanEvent(std::move(e));
        } else if (line.type == "serviceDiscoveryDiagnostic" && !line.diagnostic.empty()) {
            ScanEvent e = event("serviceDiscoveryDiagnostic");
            e.diagnostic = line.diagnostic;
            session.emitScanEvent(std::move(e));
        }
        return {};
    };
    for (const auto& command : runs) {
        auto r = runScannerStream(scanCtx, command.args(), handler);
        if (r) continue;
        if (tdl::isCancelled(r.error())) return false;
        ScanEvent e = event("error");
        e.error = r.error().message();
        session.emitScanEvent(std::move(e));
        return false;
    }
    if (!session.isActiveScan(scanID)) return false;
    session.emitScanEvent(event("done"));
    return true;
}

}  // namespace locator
