#pragma once
// Tolerant readers for members of JSON documents that come from the page. The page's
// records are never trusted: a member that is missing, null or of the wrong type reads
// as the zero value (which normalisation then replaces by its default), and nothing
// here throws.
//
//   std::string              jsonfield::text(const tdl::Json& obj, std::string_view key);
//   bool                     jsonfield::flag(const tdl::Json& obj, std::string_view key);
//   int                      jsonfield::integer(const tdl::Json& obj, std::string_view key);
//   std::vector<int>         jsonfield::integers(const tdl::Json& obj, std::string_view key);
//   std::vector<std::string> jsonfield::texts(const tdl::Json& obj, std::string_view key);
//   const tdl::Json&         jsonfield::member(const tdl::Json& obj, std::string_view key);
//   std::optional<int>       jsonfield::asInteger(const tdl::Json& value);
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tdl/json.hpp"

namespace locator::jsonfield {

// The member, or a null value when obj is not an object or lacks the key.
[[nodiscard]] const tdl::Json& member(const tdl::Json& obj, std::string_view key);

// A whole number: integers beyond the range of int saturate at its ends (so "too big"
// stays "big" for the clamps that follow); a number with a fraction, a boolean, a text
// or null is no integer.
[[nodiscard]] std::optional<int> asInteger(const tdl::Json& value);

[[nodiscard]] std::string text(const tdl::Json& obj, std::string_view key);
[[nodiscard]] bool flag(const tdl::Json& obj, std::string_view key);
[[nodiscard]] int integer(const tdl::Json& obj, std::string_view key);
// Array members keep the entries of the right type, in order; other entries are skipped.
[[nodiscard]] std::vector<int> integers(const tdl::Json& obj, std::string_view key);
[[nodiscard]] std::vector<std::string> texts(const tdl::Json& obj, std::string_view key);

// ---- One member list per record --------------------------------------------------
//
// A record lists its members once, in their JSON order, and that list drives both
// directions, so that a new member cannot be written and forgotten on the way in:
//
//   template <class IO, class R>
//   requires jsonfield::RecordOf<R, ScanFilters>
//   void members(IO& io, R& v) {
//       io("enabled", v.enabled);
//       io.omitEmpty("oui", v.oui);  // written only when not empty
//   }
//   void to_json(tdl::Json& j, const ScanFilters& v) { jsonfield::write(j, v); }
//   void from_json(const tdl::Json& j, ScanFilters& v) { jsonfield::read(j, v); }
//
// Reading is as tolerant as the readers above: a record starts from its zero value, and a
// member that is missing or of the wrong type keeps it; arrays of records keep the
// entries that are objects.

// R is the record T, as the writer (const) or the reader (mutable) sees it.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Writes members into a JSON object.
struct TreeWriter {
    tdl::Json& j;
    template <class T>
    void operator()(const char* key, const T& v) {
        j[key] = v;
    }
    template <class T>
    void omitEmpty(const char* key, const T& v) {
        if (!v.empty()) j[key] = v;
    }
};

// Reads members from a JSON value (anything but an object reads as no members).
struct TreeReader {
    const tdl::Json& j;
    void operator()(const char* key, std::string& v) { v = text(j, key); }
    void operator()(const char* key, bool& v) { v = flag(j, key); }
    void operator()(const char* key, int& v) { v = integer(j, key); }
    void operator()(const char* key, std::vector<std::string>& v) { v = texts(j, key); }
    void operator()(const char* key, std::vector<int>& v) { v = integers(j, key); }
    void operator()(const char* key, std::map<std::string, std::string>& v);
    // A nested record, read with its own from_json.
    template <class T>
    requires std::is_class_v<T>
    void operator()(const char* key, T& v) { from_json(member(j, key), v); }
    template <class T>
    void operator()(const char* key, std::vector<T>& v) {
        v.clear();
        const tdl::Json& array = member(j, key);
        if (!array.is_array()) return;
        for (const auto& e : array) {
            if (!e.is_object()) continue;
            from_json(e, v.emplace_back());
        }
    }
    template <class T>
    void omitEmpty(const char* key, T& v) {
        (*this)(key, v);
    }
};

template <class T>
void write(tdl::Json& j, const T& v) {
    j = tdl::Json::object();
    TreeWriter out{j};
    members(out, v);
}

template <class T>
void read(const tdl::Json& j, T& v) {
    v = T{};
    TreeReader in{j};
    members(in, v);
}

}  // namespace locator::jsonfield
