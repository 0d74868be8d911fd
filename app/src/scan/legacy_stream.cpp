#include "scan/legacy_stream.hpp"

#include <algorithm>

#include "core/app.hpp"
#include "scan/scanner_client.hpp"
#include "tdl/strings.hpp"

namespace locator {

std::vector<std::string> streamArgs(std::vector<std::string> args, const ScanOptions& options) {
    const std::string& mode = options.mode;  // compared exactly, case included
    if (mode == "cache") {
        args.emplace_back("--no-mdns");
    } else if (mode == "mdns") {
        args.emplace_back("--no-arp");
    } else if (mode == "dnsSd") {
        args.emplace_back("--no-arp");
        if (auto type = tdl::trim(options.dnsSdServiceType); !type.empty()) {
            args.emplace_back("--service-type");
            args.push_back(type);
        }
        if (auto domain = tdl::trim(options.dnsSdDomain); !domain.empty()) {
            args.emplace_back("--service-domain");
            args.push_back(domain);
        }
    } else if (mode == "active") {
        args.emplace_back("--no-mdns");
        args.emplace_back("--active-probe");
        if (options.prefixLength > 0) {
            args.emplace_back("--prefix-length");
            args.push_back(std::to_string(options.prefixLength));
        }
        if (auto ip = tdl::trim(options.targetIP); !ip.empty()) {
            args.emplace_back("--target-ip");
            args.push_back(ip);
        }
        if (options.officeSafeMode) {
            for (const char* a : {"--timeout-ms", "750", "--concurrency", "16"}) args.emplace_back(a);
        }
    }
    return args;
}

void runLegacyStreamingScan(App& app, const tdl::Context& scanCtx, std::int64_t scanID,
                            const std::vector<std::string>& interfaceNames, const ScanOptions& options) {
    std::vector<std::string> names;
    for (const auto& n : interfaceNames) {
        std::string t = tdl::trim(n);
        if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(std::move(t));
    }
    std::vector<std::vector<std::string>> runs;
    for (const auto& n : names) runs.push_back(streamArgs({"stream", "--interface", n}, options));
    if (runs.empty()) runs.push_back(streamArgs({"stream", "--all"}, options));

    auto event = [scanID](const char* type) {
        ScanEvent e;
        e.scanId = scanID;
        e.type = type;
        return e;
    };
    auto handler = [&](const scannerStreamEnvelope& line) -> tdl::Status {
        if (auto active = app.ensureActiveScan(scanID); !active) return active;
        if (line.type == "interfaces") {
            ScanEvent e = event("interfaces");
            e.interfaces = tdl::Json::array();
            for (const auto& i : line.interfaces) e.interfaces.push_back(tdl::Json(i));
            app.emitScanEvent(std::move(e));
        } else if (line.type == "device" && line.device) {
            ScanEvent e = event("device");
            e.device = line.deviceJson;  // as the helper printed it
            app.emitScanEvent(std::move(e));
        } else if (line.type == "serviceDiscoveryDiagnostic" && !line.diagnostic.empty()) {
            ScanEvent e = event("serviceDiscoveryDiagnostic");
            e.diagnostic = line.diagnostic;
            app.emitScanEvent(std::move(e));
        }
        return {};
    };
    for (const auto& args : runs) {
        auto r = runScannerStream(scanCtx, args, handler);
        if (r) continue;
        if (tdl::isCancelled(r.error())) return;
        ScanEvent e = event("error");
        e.error = r.error().message();
        app.emitScanEvent(std::move(e));
        return;
    }
    if (!app.isActiveScan(scanID)) return;
    app.emitScanEvent(event("done"));
    app.finishScan(scanID);
}

}  // namespace locator
