/*
 * Builds the cancellation tree out of stop sources, one per node. Copies of a Context share one
 * State, so cancelling through one shows in the others. A child registers a callback with its
 * parent's source, which is how a stop travels down and not up.
 */
#include "tdl/context.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace tdl {

struct Context::State {
    std::stop_source source;
    // Forwards the parent's stop to this node; deregisters itself when the node dies.
    std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const {
    auto s = std::make_shared<State>();
    std::stop_source src = s->source;
    // The callback holds a copy of the stop source, which shares its stop state, and not the State
    // itself: that would be a cycle keeping the node alive. If the parent is already cancelled,
    // the callback runs right here and the child starts out cancelled.
    s->link.emplace(state_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
    return Context(std::move(s));
}

void Context::cancel() const { state_->source.request_stop(); }
bool Context::cancelled() const { return state_->source.stop_requested(); }
std::stop_token Context::token() const { return state_->source.get_token(); }

Status Context::err() const {
    if (cancelled()) return fail(Error::cancelled());
    return {};
}

Status sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto token = ctx.token();
    // The predicate stays false, so only the timeout or a stop request ends the wait; a spurious
    // wake-up does not.
    cv.wait_for(lock, token, d, [] { return false; });
    return ctx.err();
}

}  // namespace tdl
