#pragma once
// Cancellation tree: a scan, its passes, providers and helper runs each hold a Context;
// cancelling one cancels everything derived from it, never its parent.
#include <chrono>
#include <memory>
#include <stop_token>

#include "tdl/error.hpp"

namespace tdl {

class Context {
public:
    // A root context that is only cancelled by calling cancel() on it.
    static Context background();

    // A child that is cancelled with this context, or on its own.
    Context child() const;

    void cancel() const;
    bool cancelled() const;
    std::stop_token token() const;

    // The cancellation error when cancelled, success otherwise.
    Status err() const;

private:
    struct State;
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Sleeps for d, waking early when ctx is cancelled. Returns the cancellation error then.
Status sleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace tdl
