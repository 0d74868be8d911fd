#pragma once
// One TCP connection attempt raced against a timer, and the pacing of attempt starts:
// the helper's warm-up sweep and the application's range probe both sweep addresses this
// way. Their worker loops differ (a channel of addresses versus a shared list, reporting
// per address versus evidence per host), so only these pieces are shared.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <mutex>

namespace tdl {

enum class ConnectOutcome { Accepted, Refused, TimedOut, Failed };

// Connects to ep unless the timeout comes first; the socket is closed either way, since
// the answer is all a sweep wants.
inline asio::awaitable<ConnectOutcome> connectWithin(const asio::ip::tcp::endpoint& ep,
                                                     std::chrono::milliseconds timeout) {
    using asio::use_awaitable;
    using asio::experimental::as_tuple;
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(timeout);
    auto outcome =
        co_await (sock.async_connect(ep, as_tuple(use_awaitable)) || timer.async_wait(as_tuple(use_awaitable)));
    if (outcome.index() == 1) co_return ConnectOutcome::TimedOut;
    auto [ec] = std::get<0>(outcome);
    if (!ec) co_return ConnectOutcome::Accepted;
    if (ec == asio::error::connection_refused) co_return ConnectOutcome::Refused;
    co_return ConnectOutcome::Failed;
}

// Spaces the starts of attempts across all workers of one sweep: at most
// requestsPerSecond starts a second, none when it is zero or less.
class StartPacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit StartPacer(long long requestsPerSecond) {
        if (requestsPerSecond > 0) interval_ = std::chrono::nanoseconds(1'000'000'000LL / requestsPerSecond);
    }

    // Reserves the next start slot and returns how long the caller must wait for it
    // (zero or less: start now). A cancelled wait does not give its slot back.
    Clock::duration reserve() {
        if (interval_ <= Clock::duration::zero()) return Clock::duration::zero();
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        auto start = next_ < now ? now : next_;
        next_ = start + interval_;
        return start - now;
    }
    Clock::duration interval() const { return interval_; }

private:
    Clock::duration interval_{0};
    std::mutex mu_;
    Clock::time_point next_{};  // long past
};

}  // namespace tdl
