#include "engine/probe.hpp"

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <stop_token>

#include "subnet/subnet.hpp"
#include "tdl/process_setup.hpp"
#include "tdl/tcp_connect.hpp"

namespace scanner {

namespace {
using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;

using JobChannel = asio::experimental::channel<void(asio::error_code, uint32_t)>;

// Descriptors kept back for standard streams, the ARP table reads and the I/O service.
constexpr long long kReservedDescriptors = 32;

awaitable<void> probeTCP(uint32_t addr, const std::vector<int>& ports, Millis timeout) {
    for (int port : ports) {
        asio::ip::tcp::endpoint ep(asio::ip::address_v4(addr), static_cast<uint16_t>(port));
        if (co_await tdl::connectWithin(ep, timeout) == tdl::ConnectOutcome::Accepted) {
            co_return;  // the address answered, no need for other ports
        }
    }
}

struct Sweep {
    const SubnetProbe& probe;
    const tdl::Context& ctx;
    tdl::StartPacer limiter;
    JobChannel jobs;
    bool stopped = false;
    std::vector<asio::steady_timer*> waits;  // per worker, for cancelling rate waits

    Sweep(asio::io_context& io, const SubnetProbe& p, const tdl::Context& c)
        : probe(p), ctx(c), limiter(p.requestsPerSecond), jobs(io, 0) {}

    // Runs on the I/O thread.
    void stop() {
        if (stopped) return;
        stopped = true;
        jobs.cancel();
        for (auto* t : waits) {
            if (t != nullptr) t->cancel();
        }
    }

    awaitable<void> produce(uint32_t first, uint32_t last) {
        for (uint64_t a = first; a <= last; ++a) {
            if (stopped) break;
            auto addr = static_cast<uint32_t>(a);
            if (probe.self && *probe.self == addr) continue;
            if (probe.excluded != nullptr && !probe.excluded->empty() &&
                probe.excluded->contains(subnet::formatIPv4(addr))) {
                continue;
            }
            // Unbuffered: waits until a worker takes the address, so no list is built.
            auto [ec] = co_await jobs.async_send(asio::error_code{}, addr, as_tuple(use_awaitable));
            if (ec) break;
        }
        jobs.close();
    }

    awaitable<void> work(size_t slot) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer wait(ex);
        waits[slot] = &wait;
        for (;;) {
            auto [ec, addr] = co_await jobs.async_receive(as_tuple(use_awaitable));
            if (ec || stopped) break;
            auto delay = limiter.reserve();
            if (delay > tdl::StartPacer::Clock::duration::zero()) {
                wait.expires_after(delay);
                co_await wait.async_wait(as_tuple(use_awaitable));
            }
            if (stopped) break;
            co_await probeTCP(addr, probe.ports, probe.timeout);
            if (stopped) break;  // a stopped sweep reports nothing more
            if (probe.probed) probe.probed(addr);
        }
        waits[slot] = nullptr;
    }
};
}  // namespace

long long probeSlots(long long concurrency, uint64_t hosts) {
    long long slots = std::max(1LL, concurrency);
    if (hosts < static_cast<uint64_t>(slots)) slots = static_cast<long long>(std::max<uint64_t>(hosts, 1));
    // Every probe in flight holds one socket: more slots than descriptors would only turn
    // probes into silent failures that never reach ARP.
    return tdl::socketBudget(slots, kReservedDescriptors);
}

tdl::Status probeSubnet(const tdl::Context& ctx, const SubnetProbe& probe) {
    auto range = subnet::Range(probe.cidr);
    if (!range) return tdl::fail(range.error());
    uint64_t hosts = uint64_t{range->last} - range->first + 1;
    if (range->last < range->first) hosts = 0;

    asio::io_context io(1);
    Sweep sweep(io, probe, ctx);
    long long slots = probeSlots(probe.concurrency, hosts);
    sweep.waits.assign(static_cast<size_t>(slots), nullptr);
    for (long long i = 0; i < slots; ++i) {
        asio::co_spawn(io, sweep.work(static_cast<size_t>(i)), asio::detached);
    }
    if (hosts > 0) {
        asio::co_spawn(io, sweep.produce(range->first, range->last), asio::detached);
    } else {
        sweep.jobs.close();
    }
    // A stop may come from any thread: hand it to the I/O thread, never touch sockets here.
    std::stop_callback onCancel(ctx.token(), [&] { asio::post(io, [&] { sweep.stop(); }); });
    io.run();
    return ctx.err();
}

}  // namespace scanner
