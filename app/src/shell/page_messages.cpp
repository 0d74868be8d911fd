#include "shell/page_messages.hpp"

#include <exception>

namespace locator {

namespace {

constexpr size_t kMaxMessage = 1 << 20;  // as for request bodies under --serve

std::string reply(const tdl::Json& id, const char* key, tdl::Json value) {
    tdl::Json out = tdl::Json::object();
    out["id"] = id;
    out[key] = std::move(value);
    return tdl::dumpCompact(out);
}

}  // namespace

PageCall parsePageCall(std::string_view text) {
    PageCall call;
    if (text.size() > kMaxMessage) {
        call.error = "message too large";
        return call;
    }
    auto message = tdl::parseJson(text);
    if (!message || !message->is_object()) {
        call.error = "message is not a JSON object";
        return call;
    }
    if (auto it = message->find("id"); it != message->end() && it->is_number_integer()) call.id = *it;
    auto method = message->find("method");
    if (method == message->end() || !method->is_string()) {
        call.error = "message names no method";
        return call;
    }
    call.method = method->get<std::string>();
    if (auto params = message->find("params"); params != message->end()) {
        if (!params->is_array()) {
            call.error = "params must be a JSON array of arguments";
            return call;
        }
        call.params = *params;
    }
    return call;
}

std::string answerPageCall(const BoundOperations& ops, const PageCall& call) {
    if (!call.error.empty()) return reply(call.id, "error", call.error);
    try {
        auto result = ops.call(call.method, call.params);
        if (!result) return reply(call.id, "error", result.error().message());
        return reply(call.id, "result", std::move(*result));
    } catch (const std::exception& e) {
        // Arguments of the wrong shape end here: the page gets the reason, we go on.
        return reply(call.id, "error", std::string("invalid arguments for ") + call.method + ": " + e.what());
    }
}

}  // namespace locator
