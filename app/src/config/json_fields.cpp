/*
 * Takes values out of JSON by testing the type before each access, so a mismatch gives an empty
 * result instead of an exception. Lookups by key go through member, which answers a missing key
 * and a non-object alike with a null, and the type test that follows then rejects that null.
 * Numbers all pass through asInteger, so single values and array entries obey the same rules.
 */
#include "config/json_fields.hpp"

#include <cmath>
#include <limits>

namespace locator::jsonfield {

namespace {
// Static because member returns a reference to it, and a local would be gone by then.
const tdl::Json& nullValue() {
    static const tdl::Json null;
    return null;
}

// The bounds are tested first because casting a floating value outside the range of int is
// undefined. 3000000000 becomes 2147483647.
int saturate(long double v) {
    constexpr auto lo = static_cast<long double>(std::numeric_limits<int>::min());
    constexpr auto hi = static_cast<long double>(std::numeric_limits<int>::max());
    if (v <= lo) return std::numeric_limits<int>::min();
    if (v >= hi) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}
}  // namespace

// The result refers into obj, so it must not be used once obj is gone or that member has been
// changed.
const tdl::Json& member(const tdl::Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullValue();
    auto it = obj.find(key);
    return it == obj.end() ? nullValue() : *it;
}

std::optional<int> asInteger(const tdl::Json& value) {
    switch (value.type()) {
        case tdl::Json::value_t::number_integer:
            return saturate(static_cast<long double>(value.get_ref<const tdl::Json::number_integer_t&>()));
        case tdl::Json::value_t::number_unsigned:
            return saturate(static_cast<long double>(value.get_ref<const tdl::Json::number_unsigned_t&>()));
        case tdl::Json::value_t::number_float: {
            // The page's numbers are JavaScript doubles; 750.0 is a whole number, 750.5 is not.
            double d = value.get_ref<const tdl::Json::number_float_t&>();
            // Infinity needs its own test, as it equals its own truncation and would otherwise
            // saturate.
            if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
            return saturate(static_cast<long double>(d));
        }
        default:
            return std::nullopt;
    }
}

std::string text(const tdl::Json& obj, std::string_view key) {
    const tdl::Json& v = member(obj, key);
    return v.is_string() ? v.get_ref<const std::string&>() : std::string();
}

bool flag(const tdl::Json& obj, std::string_view key) {
    const tdl::Json& v = member(obj, key);
    return v.is_boolean() && v.get<bool>();
}

// A missing member and a real 0 look the same here; asInteger on the member tells them apart.
int integer(const tdl::Json& obj, std::string_view key) { return asInteger(member(obj, key)).value_or(0); }

// [80, "443", 8080.0, 1.5] gives 80 and 8080.
std::vector<int> integers(const tdl::Json& obj, std::string_view key) {
    std::vector<int> out;
    const tdl::Json& v = member(obj, key);
    if (!v.is_array()) return out;
    for (const auto& e : v) {
        if (auto n = asInteger(e)) out.push_back(*n);
    }
    return out;
}

std::vector<std::string> texts(const tdl::Json& obj, std::string_view key) {
    std::vector<std::string> out;
    const tdl::Json& v = member(obj, key);
    if (!v.is_array()) return out;
    for (const auto& e : v) {
        if (e.is_string()) out.push_back(e.get_ref<const std::string&>());
    }
    return out;
}

void TreeReader::operator()(const char* key, std::map<std::string, std::string>& v) {
    // Cleared before the type test, so old entries do not survive a missing or mistyped member.
    v.clear();
    const tdl::Json& object = member(j, key);
    if (!object.is_object()) return;
    for (const auto& [k, value] : object.items()) {
        if (value.is_string()) v[k] = value.get_ref<const std::string&>();
    }
}

}  // namespace locator::jsonfield
