#pragma once
// The operations the page may call, by name. The window and the --serve transport both
// dispatch through this one table.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "tdl/json.hpp"

namespace locator {

// Takes the JSON array of the call's arguments; returns the JSON result (null for
// operations without one) or the error whose message the page shows.
using BoundOperation = std::function<tdl::Result<tdl::Json>(const tdl::Json& args)>;

class BoundOperations {
public:
    explicit BoundOperations(App& app);

    const BoundOperation* find(const std::string& name) const;
    std::vector<std::string> names() const;

    // Runs one call; an unknown name is the error "Missing backend method: NAME".
    tdl::Result<tdl::Json> call(const std::string& name, const tdl::Json& args) const;

private:
    std::map<std::string, BoundOperation> table_;
};

// The i-th argument, or null when the call has fewer.
const tdl::Json& argumentAt(const tdl::Json& args, size_t i);

}  // namespace locator
