#include "core/bound_operations.hpp"

#include <mutex>

#include "config/scan_settings.hpp"
#include "config/target_ranges.hpp"
#include "config/unified_scan_options.hpp"
#include "core/export_file.hpp"
#include "core/stored_settings.hpp"
#include "scan/providers.hpp"
#include "scan/scanner_client.hpp"
#include "scan/scanner_command.hpp"

namespace locator {

namespace {
// One reader or writer of the stored settings at a time: a save replaces the file whole.
std::mutex storedSettingsMu;
}  // namespace

const tdl::Json& argumentAt(const tdl::Json& args, size_t i) {
    static const tdl::Json null;
    if (!args.is_array() || i >= args.size()) return null;
    return args[i];
}

// The strings of a JSON list; anything else reads as no names.
std::vector<std::string> textList(const tdl::Json& list) {
    std::vector<std::string> names;
    if (!list.is_array()) return names;
    for (const auto& n : list) {
        if (n.is_string()) names.push_back(n.get<std::string>());
    }
    return names;
}

BoundOperations::BoundOperations(App& app) {
    table_["GetAppInfo"] = [&app](const tdl::Json&) -> tdl::Result<tdl::Json> { return toJson(app.GetAppInfo()); };
    table_["GetEffectiveScanProfile"] = [](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        return tdl::Json(effectiveScanProfile(argumentAt(args, 0).get<ScanSettings>()));
    };
    table_["ValidateScanTargets"] = [](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        auto options = argumentAt(args, 0).get<UnifiedScanOptions>();
        options.settings = normalizeScanSettings(options.settings);
        if (auto r = validateScanTargets(options); !r) return tdl::fail(r.error());
        return tdl::Json();
    };
    // These run under a root context of their own: a stop request does not end them.
    table_["GetInterfaces"] = [](const tdl::Json&) -> tdl::Result<tdl::Json> {
        auto r = listInterfaces(tdl::Context::background());
        if (!r) return tdl::fail(r.error());
        return tdl::Json(*r);
    };
    table_["Scan"] = [](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        auto r = scanSelected(tdl::Context::background(), textList(argumentAt(args, 0)));
        if (!r) return tdl::fail(r.error());
        return tdl::Json(*r);
    };
    table_["UnifiedScan"] = [&app](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        // Ends only when stopped or failed: the result is always that error.
        auto r = app.UnifiedScan(argumentAt(args, 0).get<UnifiedScanOptions>());
        if (!r) return tdl::fail(r.error());
        return tdl::Json(ScanResult{});
    };
    table_["StartUnifiedScan"] = [&app](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        auto id = app.StartUnifiedScan(argumentAt(args, 0).get<UnifiedScanOptions>());
        if (!id) return tdl::fail(id.error());
        return tdl::Json(*id);
    };
    table_["RunAdvancedDnsSd"] = [&app](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        auto r = RunAdvancedDnsSd(app, argumentAt(args, 0).get<AdvancedDnsSdRequest>());
        if (!r) return tdl::fail(r.error());
        return tdl::Json(*r);
    };
    table_["StartStreamingScan"] = [&app](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        return tdl::Json(app.StartStreamingScan(textList(argumentAt(args, 0)), argumentAt(args, 1).get<ScanOptions>()));
    };
    table_["StopStreamingScan"] = [&app](const tdl::Json&) -> tdl::Result<tdl::Json> {
        app.stopActiveScan();
        return tdl::Json();
    };
    table_["OpenDevicePage"] = [&app](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        // Anything but a string is no address; it gets the same message as a bad one.
        const tdl::Json& address = argumentAt(args, 0);
        if (!address.is_string()) return tdl::fail(kInvalidDeviceAddressMessage);
        if (auto r = app.OpenDevicePage(address.get<std::string>()); !r) return tdl::fail(r.error());
        return tdl::Json();
    };
    table_["SaveExportFile"] = [&app](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        auto saved = app.SaveExportFile(argumentAt(args, 0).get<ExportFileRequest>());
        if (!saved) return tdl::fail(saved.error());
        return tdl::Json(*saved);
    };
    // The page's stored settings: read once as the page starts, written whole on change.
    table_["GetStoredSettings"] = [](const tdl::Json&) -> tdl::Result<tdl::Json> {
        std::lock_guard lock(storedSettingsMu);
        auto store = StoredSettings::inUserDataFolder();
        if (!store) return tdl::fail(store.error());
        return store->load();
    };
    table_["SaveStoredSettings"] = [](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        std::lock_guard lock(storedSettingsMu);
        auto store = StoredSettings::inUserDataFolder();
        if (!store) return tdl::fail(store.error());
        if (auto r = store->save(argumentAt(args, 0)); !r) return tdl::fail(r.error());
        return tdl::Json();
    };
}

const BoundOperation* BoundOperations::find(const std::string& name) const {
    auto it = table_.find(name);
    return it == table_.end() ? nullptr : &it->second;
}

std::vector<std::string> BoundOperations::names() const {
    std::vector<std::string> out;
    for (const auto& [name, op] : table_) out.push_back(name);
    return out;
}

tdl::Result<tdl::Json> BoundOperations::call(const std::string& name, const tdl::Json& args) const {
    const BoundOperation* op = find(name);
    if (op == nullptr) return tdl::fail("Missing backend method: " + name);
    return (*op)(args);
}

}  // namespace locator
