#pragma once
// Running the scanner helper: one-shot JSON documents and JSON-line streams, each run
// one child process bound to a context that kills it when cancelled.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "evidence/records.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"
#include "tdl/json.hpp"

namespace locator {

// Longer stream lines are skipped with a diagnostic from this backend label.
inline constexpr size_t kMaxScannerLine = 1 << 20;
inline constexpr const char* kScannerClientBackend = "app_scanner_client";

// One line of the helper's stream; missing keys read as zero values.
struct ScannerStreamEnvelope {
    std::string type;
    std::vector<InterfaceInfo> interfaces;
    std::optional<Device> device;
    tdl::Json deviceJson;    // the device object as printed, for passing on unchanged
    std::string diagnostic;  // the helper's diagnostic object as JSON text, passed on unchanged; empty if none
    int count = 0;
};
tdl::Result<ScannerStreamEnvelope> decodeStreamEnvelope(std::string_view line);

using ScannerStreamHandler = std::function<tdl::Status(const ScannerStreamEnvelope&)>;

// Finds the helper to run (unpacking it on first use); tests point it elsewhere.
using ScannerPathResolver = std::function<tdl::Result<std::string>()>;
void setScannerPathResolver(ScannerPathResolver resolver);

tdl::Result<ScanResult> runScannerJSON(const tdl::Context& ctx, const std::vector<std::string>& arguments);
// The helper's interface list. Listing takes well under a second: a helper that has not
// answered within kInterfaceListLimit is ended and reported, so a stuck helper cannot
// hold a call or the start of a find for ever.
inline constexpr std::chrono::seconds kInterfaceListLimit{20};
tdl::Result<ScanResult> listInterfaces(const tdl::Context& ctx, std::chrono::milliseconds limit = kInterfaceListLimit);
tdl::Status runScannerStream(const tdl::Context& ctx, const std::vector<std::string>& arguments,
                             const ScannerStreamHandler& handler);

std::string formatScannerError(const tdl::Error& err, std::string_view standardError);

tdl::Result<ScanResult> scanSelected(const tdl::Context& ctx, const std::vector<std::string>& interfaceNames);
std::vector<InterfaceInfo> mergeInterfaces(const std::vector<InterfaceInfo>& a, const std::vector<InterfaceInfo>& b);
std::vector<Device> mergeDevices(const std::vector<Device>& a, const std::vector<Device>& b);
std::vector<InterfaceInfo> selectInterfaceInfo(const std::vector<InterfaceInfo>& interfaces,
                                               const std::vector<std::string>& names);

}  // namespace locator
