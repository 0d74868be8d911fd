#pragma once
// The window's message channel: the page posts {"id": n, "method": "Name", "params":
// [arguments]} as JSON text and gets {"id": n, "result": value} or {"id": n, "error":
// "message"} back. Anything the page sends is untrusted text.
#include <string>
#include <string_view>

#include "core/bound_operations.hpp"
#include "tdl/json.hpp"

namespace locator {

struct PageCall {
    tdl::Json id;  // echoed in the reply; null when the message carried no usable one
    std::string method;
    tdl::Json params = tdl::Json::array();
    std::string error;  // set when the message cannot be called: the reply says why
};

PageCall parsePageCall(std::string_view text);

// Runs the call and returns the reply's JSON text. Never throws: a failing or throwing
// operation is an error reply.
std::string answerPageCall(const BoundOperations& ops, const PageCall& call);

}  // namespace locator
