// libFuzzer target for reading identities from device pages: the whole page parser
// (embedded JSON, script assignments, elements by attribute, titles, MAC candidates,
// product and description rules, HTML unescaping) under the built-in rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "evidence/identity_rules.hpp"
#include "evidence/records.hpp"
#include "fuzz_check.hpp"
#include "probe/http_identity.hpp"

using namespace locator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TeskIdentityRules rules = defaultTeskIdentityRules();
    if (size > kMaxIdentityBody + 4096) return 0;  // pages are capped before parsing
    std::string_view page(reinterpret_cast<const char*>(data), size);
    auto id = parseHTTPIdentityText(page, rules);
    if (!id) return 0;
    FUZZ_CHECK(!id->mac.empty() || !id->product.empty());
    FUZZ_CHECK(id->confidence == (id->mac.empty() ? "medium" : "high"));
    FUZZ_CHECK(id->mac.empty() || normalizeMAC(id->mac) == id->mac);
    // The same page gives the same identity.
    FUZZ_CHECK(parseHTTPIdentityText(page, rules) == id);
    return 0;
}
