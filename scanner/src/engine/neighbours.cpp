#include "engine/neighbours.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "engine/engine.hpp"
#include "interfaces/interfaces.hpp"
#include "subnet/subnet.hpp"

namespace scanner {

namespace {

using Clock = NeighbourWatch::Clock;

// Outcome bits of one address.
constexpr uint8_t kReported = 1;
constexpr uint8_t kFailed = 2;

// One interface's range and what became of its addresses. Only addresses with an
// outcome are kept, so a wide range costs memory for what answered or failed alone.
struct AskedRange {
    const InterfaceInfo* iface = nullptr;
    bool empty = true;
    uint32_t first = 0, last = 0;
    std::optional<uint32_t> self;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // the parts on the link, ascending, apart
    uint64_t hosts = 0;                                // addresses asked
    std::unordered_map<uint32_t, uint8_t> outcome;

    bool holds(uint32_t addr) const { return !empty && first <= addr && addr <= last && self != addr; }
    bool asks(uint32_t addr) const {
        return holds(addr) && std::any_of(spans.begin(), spans.end(),
                                          [&](const auto& s) { return s.first <= addr && addr <= s.second; });
    }
};

// The parts of first..last inside the link's networks (all of it when they are not known).
std::vector<std::pair<uint32_t, uint32_t>> onLinkSpans(uint32_t first, uint32_t last,
                                                       const std::vector<std::string>& onLink) {
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    if (onLink.empty()) return {{first, last}};
    for (const auto& cidr : onLink) {
        auto net = subnet::Range(cidr);
        if (!net || net->prefix == 0) continue;
        uint32_t lo = std::max(first, net->first), hi = std::min(last, net->last);
        if (lo <= hi) spans.emplace_back(lo, hi);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& s : spans) {
        if (!merged.empty() && uint64_t{s.first} <= uint64_t{merged.back().second} + 1) {
            merged.back().second = std::max(merged.back().second, s.second);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

bool onInterface(const InterfaceInfo& iface, const arp::Entry& e) {
    return e.interfaceName.empty() || e.interfaceName == iface.name ||
           e.interfaceName == interfaces::deviceOf(iface.name);
}

class NeighbourRun {
public:
    NeighbourRun(const tdl::Context& ctx, NeighbourWatch& watch, const NeighbourDiscovery& how,
                 const std::function<tdl::Status(const Device&)>& report)
        : ctx_(ctx), watch_(watch), how_(how), report_(report) {}

    tdl::Status plan(const std::vector<InterfaceInfo>& interfaces) {
        ranges_.resize(interfaces.size());
        for (size_t i = 0; i < interfaces.size(); ++i) {
            AskedRange& r = ranges_[i];
            r.iface = &interfaces[i];
            auto span = subnet::Range(interfaces[i].cidr);
            if (!span) return tdl::fail(span.error());
            // A /0 (a mask the system could not express) names no range to ask.
            if (span->prefix == 0 || span->last < span->first) continue;
            r.empty = false;
            r.first = span->first;
            r.last = span->last;
            r.self = subnet::parseIPv4(interfaces[i].ip);
            r.spans =
                onLinkSpans(r.first, r.last, i < how_.onLink.size() ? how_.onLink[i] : std::vector<std::string>{});
            for (const auto& [lo, hi] : r.spans) r.hosts += uint64_t{hi} - lo + 1;
            if (r.self && std::any_of(r.spans.begin(), r.spans.end(),
                                      [&](const auto& s) { return s.first <= *r.self && *r.self <= s.second; })) {
                --r.hosts;
            }
            total_ += r.hosts;
        }
        settleCursor();
        return {};
    }

    uint64_t total() const { return total_; }

    tdl::Status run() {
        // Paced on the watch's clock (so tests run it in their own time): the first
        // question goes at once, each next one a whole interval after the one before was
        // actually sent. A question sent late therefore never brings the next closer, and
        // no second ever holds more questions than the rate, however the sends jitter.
        const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(1LL, how_.rate));
        Clock::time_point nextAsk = watch_.now();
        Clock::time_point lastAsk = nextAsk;
        int busyTries = 0;
        for (;;) {
            const bool allAsked = asked_ == total_;
            if (allAsked && settled_ == total_) return {};
            auto seen = watch_.wait(ctx_, allAsked ? lastAsk + how_.settle : nextAsk);
            if (!seen) return tdl::fail(seen.error());
            for (const auto& s : *seen) {
                if (auto r = note(s); !r) return r;
            }
            if (ctx_.cancelled()) return ctx_.err();
            const auto now = watch_.now();
            if (allAsked) {
                if (now >= lastAsk + how_.settle) return {};
                continue;
            }
            if (now < nextAsk) continue;

            nextAsk = now + interval;
            switch (watch_.ask(cursorRange_, static_cast<uint32_t>(cursorAddr_))) {
                case NeighbourWatch::Asked::sent:
                    advance();
                    busyTries = 0;
                    break;
                case NeighbourWatch::Asked::busy:
                    if (++busyTries < kNeighbourBusyTries) {
                        nextAsk = now + std::max<Clock::duration>(interval, kNeighbourBusyPause);
                        break;
                    }
                    [[fallthrough]];  // the system never took it: no answer can come
                case NeighbourWatch::Asked::unreachable:
                    markFailed(ranges_[cursorRange_], static_cast<uint32_t>(cursorAddr_));
                    advance();
                    busyTries = 0;
                    break;
            }
            lastAsk = now;
        }
    }

private:
    // Moves the cursor to the next address to ask, past the interface's own address, the
    // gaps between the parts on the link and ranges with nothing left.
    void settleCursor() {
        while (cursorRange_ < ranges_.size()) {
            const AskedRange& r = ranges_[cursorRange_];
            if (cursorSpan_ < r.spans.size()) {
                const auto [lo, hi] = r.spans[cursorSpan_];
                cursorAddr_ = std::max<uint64_t>(cursorAddr_, lo);
                if (cursorAddr_ > hi) {
                    ++cursorSpan_;
                } else if (r.self == cursorAddr_) {
                    ++cursorAddr_;
                } else {
                    return;
                }
                continue;
            }
            ++cursorRange_;
            cursorSpan_ = 0;
            cursorAddr_ = 0;
        }
    }

    void advance() {
        ++asked_;
        ++cursorAddr_;
        settleCursor();
    }

    bool askedAlready(size_t range, uint32_t addr) const {
        return range < cursorRange_ || (range == cursorRange_ && addr < cursorAddr_);
    }

    void markFailed(AskedRange& r, uint32_t addr) {
        auto [it, created] = r.outcome.try_emplace(addr, kFailed);
        if (created) ++settled_;
    }

    tdl::Status note(const NeighbourSighting& s) {
        auto addr = subnet::parseIPv4(s.entry.ip);
        if (!addr) return {};
        for (size_t i = 0; i < ranges_.size(); ++i) {
            AskedRange& r = ranges_[i];
            if (!r.holds(*addr) || !onInterface(*r.iface, s.entry)) continue;
            auto it = r.outcome.find(*addr);
            const bool counted = r.asks(*addr);
            if (s.failed) {
                // A failure belongs to our question only once it was asked; the table may
                // still show one from before.
                if (counted && it == r.outcome.end() && askedAlready(i, *addr)) markFailed(r, *addr);
                continue;
            }
            if (it != r.outcome.end() && (it->second & kReported) != 0) continue;
            auto device = deviceFromARPEntry(*r.iface, s.entry);
            if (!device) continue;
            if (it == r.outcome.end()) {
                r.outcome.emplace(*addr, kReported);
                if (counted) ++settled_;
            } else {
                it->second |= kReported;  // a late answer after a failure still counts
            }
            if (auto res = report_(*device); !res) return res;
        }
        return {};
    }

    const tdl::Context& ctx_;
    NeighbourWatch& watch_;
    const NeighbourDiscovery& how_;
    const std::function<tdl::Status(const Device&)>& report_;
    std::vector<AskedRange> ranges_;
    uint64_t total_ = 0;
    uint64_t asked_ = 0;    // addresses whose question is done with
    uint64_t settled_ = 0;  // addresses with an outcome
    size_t cursorRange_ = 0;
    size_t cursorSpan_ = 0;
    uint64_t cursorAddr_ = 0;  // 64 bits: a range may end at 255.255.255.255
};

}  // namespace

tdl::Status discoverNeighbours(const tdl::Context& ctx, NeighbourWatch& watch,
                               const std::vector<InterfaceInfo>& interfaces, const NeighbourDiscovery& how,
                               const std::function<tdl::Status(const Device&)>& report) {
    NeighbourRun run(ctx, watch, how, report);
    if (auto r = run.plan(interfaces); !r) return r;
    if (run.total() == 0) return ctx.err();
    return run.run();
}

}  // namespace scanner
