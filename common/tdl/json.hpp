#pragma once
// JSON text helpers on top of nlohmann::ordered_json (key order is part of our formats).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tdl/error.hpp"

namespace tdl {

using Json = nlohmann::ordered_json;

// Compact text, "<", ">" and "&" written as \u003c, \u003e, \u0026 so that the text is
// safe to embed in a page; invalid UTF-8 is replaced rather than thrown on.
std::string dumpCompact(const Json& j);
// The same, indented by two spaces per level.
std::string dumpIndented(const Json& j);

// Writes the same text as dumpCompact straight from the caller's data, without building a
// tree first: a device list with its evidence is megabytes, and the tree costs more than
// the text. Commas are placed by the writer; the caller says where values go.
//
//   JsonWriter w;
//   w.beginObject(); w.key("n"); w.integer(1); w.key("tags"); w.beginArray();
//   w.string("a"); w.endArray(); w.endObject();
//   std::string text = std::move(w).take();   // {"n":1,"tags":["a"]}
class JsonWriter {
public:
    explicit JsonWriter(size_t reserve = 0) { out_.reserve(reserve); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // An object member's name; its value is the next thing written.
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(std::int64_t value);
    void boolean(bool value);
    // A value already in dumpCompact's form.
    void raw(std::string_view json);

    [[nodiscard]] std::string take() && { return std::move(out_); }

private:
    void separate();
    void open(char c);
    void close(char c);

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written into it yet
    bool afterKey_ = false;
};

// Parses untrusted text without exceptions and with a nesting bound: deep documents are
// refused before the library's recursive destructor and printer could overflow the stack.
Result<Json> parseJson(std::string_view text, int maxDepth = 64);

// True when untrusted text is one JSON object that may be passed on as it stands, with no
// tree built: valid (UTF-8 included), nested within maxDepth, on one line, and without "<",
// ">" or "&", so that it is as safe to embed in a page or an event stream as dumpCompact's.
bool isPassableJsonObject(std::string_view text, int maxDepth = 64);

}  // namespace tdl
