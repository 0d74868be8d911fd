// The kernel's neighbour messages as the Linux watch reads them, damaged ones included,
// and the watch's wait against a real notification socket (nothing is sent).
#include "platform/neighbour_watch_linux.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <thread>

using namespace scanner;
using namespace scanner::platform;

namespace {
using Bytes = std::vector<uint8_t>;

// Appends the object's bytes as they lie in memory, which suits netlink because its headers use
// the host's byte order.
void put(Bytes& b, const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}
// Rounds up to the 4-byte boundary where netlink expects the next item; the added bytes are zero.
void pad(Bytes& b) { b.resize(NLMSG_ALIGN(b.size())); }

// The length in the header counts header and payload but not the padding: a 6-byte MAC gives a
// length of 10 in a buffer of 12 bytes.
Bytes attr(uint16_t type, const Bytes& payload) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(payload.size())), type};
    Bytes b;
    put(b, &a, sizeof a);
    put(b, payload.data(), payload.size());
    b.resize(RTA_ALIGN(b.size()));
    return b;
}

// The header's length is set before padding, so a body of 5 bytes claims 16 + 5 = 21 while the
// buffer grows to 24. A reader has to round the length up to find the next message.
Bytes message(uint16_t type, const Bytes& body, uint32_t seq = 0) {
    nlmsghdr h{static_cast<uint32_t>(NLMSG_HDRLEN + body.size()), type, 0, seq, 0};
    Bytes b;
    put(b, &h, sizeof h);
    put(b, body.data(), body.size());
    pad(b);
    return b;
}

// The attributes follow the aligned ndmsg directly and must come padded already, as attr() returns
// them.
Bytes neighbour(uint8_t family, int ifindex, uint16_t state, const std::vector<Bytes>& attrs) {
    ndmsg nd{};
    nd.ndm_family = family;
    nd.ndm_ifindex = ifindex;
    nd.ndm_state = state;
    Bytes b;
    put(b, &nd, sizeof nd);
    pad(b);
    for (const auto& a : attrs) b.insert(b.end(), a.begin(), a.end());
    return b;
}

const Bytes kDst{198, 18, 1, 10};
const Bytes kMac{0x02, 0x54, 0x44, 0x12, 0x01, 0x0a};
// Built at start-up from kDst and kMac, so it must stay below them: objects at namespace scope are
// initialised in the order they are written. It takes 48 bytes: 16 for the header, 12 for ndmsg, 8
// for the destination and 12 for the MAC.
const Bytes kGood =
    message(RTM_NEWNEIGH, neighbour(AF_INET, 3, NUD_REACHABLE, {attr(NDA_DST, kDst), attr(NDA_LLADDR, kMac)}));
// The address is expected in host order: 0xC6, 0x12, 0x01, 0x0A are 198, 18, 1, 10.
const NeighbourMessage kGoodParsed{false, 3, NUD_REACHABLE, 0xC612010A,
                                   std::array<uint8_t, 6>{0x02, 0x54, 0x44, 0x12, 0x01, 0x0a}};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Only the bytes go; the header still claims the old length. Of kGood's 48 bytes, 10 don't even
// hold the header, while 30 hold it whole but not the message it announces.
Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}
// A message whose header claims `len` bytes whatever follows.
Bytes claiming(Bytes b, uint32_t len) {
    // The length is the first field of nlmsghdr, so this overwrites it and nothing else.
    std::memcpy(b.data(), &len, sizeof len);
    return b;
}
}  // namespace

// A message that is bad inside a sound length costs only itself, because the length still leads to
// the next one. One damaged attribute drops the whole message, even with a readable destination
// before it. A length that is too small or too large leaves no way to find the next message, so
// reading stops there and keeps what it already had.
TEST(NetlinkNeighbours, ReadsWhatFitsAndSkipsTheRest) {
    struct Case {
        const char* what;
        Bytes datagram;
        std::vector<NeighbourMessage> want;
        // Sequence numbers of the requests that a done or an error message closes, in the order
        // read. Neighbour messages add none.
        std::vector<uint32_t> finished = {};
    } cases[] = {
        {"one message", kGood, {kGoodParsed}},
        {"two in one datagram", join({kGood, kGood}), {kGoodParsed, kGoodParsed}},
        {"a deletion",
         message(RTM_DELNEIGH, neighbour(AF_INET, 3, NUD_REACHABLE, {attr(NDA_DST, kDst), attr(NDA_LLADDR, kMac)})),
         {{true, 3, NUD_REACHABLE, 0xC612010A, kGoodParsed.mac}}},
        {"no link-layer address yet",
         message(RTM_NEWNEIGH, neighbour(AF_INET, 3, NUD_INCOMPLETE, {attr(NDA_DST, kDst), attr(NDA_LLADDR, {})})),
         {{false, 3, NUD_INCOMPLETE, 0xC612010A, std::nullopt}}},
        {"the end of a dump and a refused request",
         join({message(NLMSG_DONE, {0, 0, 0, 0}, 7), message(NLMSG_ERROR, Bytes(20), 8)}),
         {},
         {7, 8}},
        {"other message types", join({message(RTM_NEWROUTE, Bytes(12)), kGood}), {kGoodParsed}},
        // Each of these is skipped, and what follows still read.
        {"IPv6",
         join({message(RTM_NEWNEIGH, neighbour(AF_INET6, 3, NUD_REACHABLE, {attr(NDA_DST, Bytes(16))})), kGood}),
         {kGoodParsed}},
        {"an IPv4 destination of 16 bytes",
         join({message(RTM_NEWNEIGH, neighbour(AF_INET, 3, NUD_REACHABLE, {attr(NDA_DST, Bytes(16))})), kGood}),
         {kGoodParsed}},
        {"no destination",
         join({message(RTM_NEWNEIGH, neighbour(AF_INET, 3, NUD_REACHABLE, {attr(NDA_LLADDR, kMac)})), kGood}),
         {kGoodParsed}},
        {"a body shorter than ndmsg", join({message(RTM_NEWNEIGH, Bytes(5)), kGood}), {kGoodParsed}},
        {"an attribute shorter than its header",
         join(
             {message(RTM_NEWNEIGH, neighbour(AF_INET, 3, NUD_REACHABLE, {attr(NDA_DST, kDst), {2, 0, 1, 0}})), kGood}),
         {kGoodParsed}},
        {"an attribute running past its message",
         join({message(RTM_NEWNEIGH, neighbour(AF_INET, 3, NUD_REACHABLE, {attr(NDA_DST, kDst), {200, 0, 2, 0}})),
               kGood}),
         {kGoodParsed}},
        // These end the reading.
        {"a header cut short", join({kGood, truncated(kGood, 10)}), {kGoodParsed}},
        {"a message running past the datagram", join({kGood, truncated(kGood, 30)}), {kGoodParsed}},
        {"a length below the header's", join({claiming(kGood, 8), kGood}), {}},
        {"a length of zero", join({claiming(kGood, 0), kGood}), {}},
        {"a huge length", claiming(kGood, 0xFFFFFFFF), {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        auto got = parseNetlinkNeighbours(c.datagram);
        EXPECT_EQ(got.neighbours, c.want) << c.what;
        EXPECT_EQ(got.finished, c.finished) << c.what;
    }
}

// A usable state needs a MAC to count as an answer, NUD_FAILED counts as a failure without one,
// and a deletion says nothing even when its state and MAC look good.
TEST(NetlinkNeighbours, StatesThatResolveFailOrSayNothing) {
    struct Case {
        uint16_t state;
        bool withMac;
        bool deleted;
        std::optional<bool> failed;  // nullopt: no sighting
    } cases[] = {
        {NUD_REACHABLE, true, false, false}, {NUD_STALE, true, false, false},     {NUD_DELAY, true, false, false},
        {NUD_PROBE, true, false, false},     {NUD_PERMANENT, true, false, false}, {NUD_REACHABLE, false, false, {}},
        {NUD_INCOMPLETE, false, false, {}},  {NUD_NOARP, true, false, {}},        {NUD_NONE, true, false, {}},
        {NUD_FAILED, false, false, true},    {NUD_REACHABLE, true, true, {}},
    };
    for (const auto& c : cases) {
        NeighbourMessage m{c.deleted, 3, c.state, 0xC612010A, std::nullopt};
        if (c.withMac) m.mac = kGoodParsed.mac;
        auto s = sightingFrom(m, "lab0");
        // Stops the test on a mismatch, so that past the next line both optionals are known to
        // hold a value.
        ASSERT_EQ(s.has_value(), c.failed.has_value()) << "state " << c.state;
        if (!s) continue;
        EXPECT_EQ(s->failed, *c.failed);
        // The MAC comes out in upper case with colons and is empty for a failure. The interface
        // name is the one passed in.
        EXPECT_EQ(s->entry, (arp::Entry{"", "198.18.1.10", *c.failed ? "" : "02:54:44:12:01:0A", "lab0", ""}));
    }
}

TEST(LinuxNeighbourWatch, AWaitEndsAtItsDeadlineOrAtOnceWhenCancelled) {
    auto watch = openNeighbourWatch(tdl::Context::background(), {{"lo", "127.0.0.1", "127.0.0.0/8"}});
    ASSERT_TRUE(watch) << watch.error().message();
    (void)(*watch)->wait(tdl::Context::background(), NeighbourWatch::Clock::now());  // what the table held

    auto t0 = NeighbourWatch::Clock::now();
    // Reaching the deadline is a success, unlike cancellation below, which comes back as an error.
    auto quiet = (*watch)->wait(tdl::Context::background(), t0 + std::chrono::milliseconds(50));
    ASSERT_TRUE(quiet);
    EXPECT_GE(NeighbourWatch::Clock::now() - t0, std::chrono::milliseconds(50));

    auto ctx = tdl::Context::background();
    // The thread holds its own copy of the context, and cancelling that copy has to reach the one
    // given to wait().
    std::jthread stopper([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.cancel();
    });
    t0 = NeighbourWatch::Clock::now();
    auto stopped = (*watch)->wait(ctx, t0 + std::chrono::seconds(20));
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(tdl::isCancelled(stopped.error()));
    // About 50 ms of this pass before the cancel, which leaves the wait roughly 100 ms to notice
    // it, far from its 20 s deadline.
    EXPECT_LT(NeighbourWatch::Clock::now() - t0, std::chrono::milliseconds(150));
}
