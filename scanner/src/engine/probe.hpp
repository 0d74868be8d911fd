#pragma once
// The TCP warm-up sweep: one connection attempt per address and port so that the kernel
// resolves every address by ARP. Probes in flight are coroutines on one I/O thread, not
// threads, so the concurrency setting costs sockets, not stacks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/options.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace scanner {

struct SubnetProbe {
    std::string cidr;
    std::optional<uint32_t> self;  // the interface's own address, never probed
    Millis timeout{250};
    long long concurrency = DefaultConcurrency;
    long long requestsPerSecond = 0;
    std::vector<int> ports{80, 443};
    const std::unordered_set<std::string>* excluded = nullptr;
    // Streaming: told of each address right after its probe. It runs on the I/O thread
    // that all probes in flight share, so it must hand the address on, never wait.
    std::function<void(uint32_t)> probed;
};

// Probes every usable host of probe.cidr. Returns the range error, or the context's error
// when it was cancelled.
tdl::Status probeSubnet(const tdl::Context& ctx, const SubnetProbe& probe);

// How many probes may be in flight at once given the descriptor limit.
long long probeSlots(long long concurrency, uint64_t hosts);

}  // namespace scanner
