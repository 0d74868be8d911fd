#include "core/bound_operations.hpp"

#include "config/scan_settings.hpp"
#include "config/target_ranges.hpp"
#include "config/unified_scan_options.hpp"
#include "scan/scanner_client.hpp"

namespace locator {

const tdl::Json& argumentAt(const tdl::Json& args, size_t i) {
    static const tdl::Json null;
    if (!args.is_array() || i >= args.size()) return null;
    return args[i];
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
        auto r = runScannerJSON(tdl::Context::background(), {"interfaces"});
        if (!r) return tdl::fail(r.error());
        return tdl::Json(*r);
    };
    table_["Scan"] = [](const tdl::Json& args) -> tdl::Result<tdl::Json> {
        std::vector<std::string> names;
        if (const auto& list = argumentAt(args, 0); list.is_array()) {
            for (const auto& n : list) {
                if (n.is_string()) names.push_back(n.get<std::string>());
            }
        }
        auto r = scanSelected(tdl::Context::background(), names);
        if (!r) return tdl::fail(r.error());
        return tdl::Json(*r);
    };
    table_["StopStreamingScan"] = [&app](const tdl::Json&) -> tdl::Result<tdl::Json> {
        app.stopActiveScan();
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
