#include "core/bound_operations.hpp"

namespace locator {

const tdl::Json& argumentAt(const tdl::Json& args, size_t i) {
    static const tdl::Json null;
    if (!args.is_array() || i >= args.size()) return null;
    return args[i];
}

BoundOperations::BoundOperations(App& app) {
    table_["GetAppInfo"] = [&app](const tdl::Json&) -> tdl::Result<tdl::Json> { return toJson(app.GetAppInfo()); };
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
