/*
 * Wraps errors into a chain in which each new error takes over its cause's kind, and finds a
 * cancellation by walking down that chain.
 */
#include "tdl/error.hpp"

namespace tdl {

Error Error::wrap(std::string what, Error cause) {
    Error e(what + ": " + cause.message_);
    e.kind_ = cause.kind_;
    // Moving the cause comes last, because its message and kind are read above.
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::cancelled() {
    Error e(kCancelledMessage);
    e.kind_ = Kind::cancelled;
    return e;
}

bool isCancelled(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->kind() == Error::Kind::cancelled) return true;
    }
    return false;
}

}  // namespace tdl
