// What the Windows neighbour watch makes of the rows of one table read, rows as Windows
// and as wine write them, and its wait against the system's table (nothing is sent).
#include "platform/neighbour_watch_windows.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "neighbour_rows_windows.hpp"

using namespace scanner;
using namespace scanner::platform;
using namespace scanner::testing;
using std::chrono::milliseconds;

namespace {
// Stands in rows that have no answer. Their length still says 6 bytes, so the length alone can't
// tell that the address is missing.
constexpr Mac kZero{0, 0, 0, 0, 0, 0};
// An empty name marks an adapter that isn't being watched, here any index but 7, and its rows are
// passed over.
std::string ours(NET_IFINDEX index) { return index == 7 ? "Ethernet" : ""; }
// The text must be a valid address, since the result is dereferenced unchecked. The number is the
// key used in the map of questions.
uint32_t ip(const char* text) { return *subnet::parseIPv4(text); }
}  // namespace

TEST(WindowsNeighbourWatch, RowsBecomeAnswersAndFailuresOnlyOnceTheSystemGaveUp) {
    const NeighbourClock::time_point readAt{std::chrono::hours(1)};
    // When each address was asked. The question to .13 is exactly kWindowsGiveUp old, which
    // already counts as given up, while the one to .12, at 1000 ms, is still too young.
    std::unordered_map<uint32_t, NeighbourClock::time_point> asked{
        {ip("10.0.0.10"), readAt - milliseconds(10)},   {ip("10.0.0.12"), readAt - milliseconds(1000)},
        {ip("10.0.0.13"), readAt - kWindowsGiveUp},     {ip("10.0.0.14"), readAt - milliseconds(5000)},
        {ip("10.0.0.15"), readAt - milliseconds(5000)}, {ip("10.0.0.17"), readAt - milliseconds(5000)},
    };
    Table table({
        {"10.0.0.10"},                                         // answered
        {"10.0.0.11", NlnsStale},                              // answered before, not asked
        {"10.0.0.12", NlnsStale, kZero, 6, 7, AF_INET, true},  // wine: still asking, or given up
        {"10.0.0.13", NlnsStale, kZero, 6, 7, AF_INET, true},  // ... for as long as Windows asks
        {"10.0.0.14", NlnsUnreachable, kZero},
        {"10.0.0.15", NlnsIncomplete, kZero},         // Windows is still asking
        {"10.0.0.16", NlnsUnreachable, kZero},        // never asked
        {"10.0.0.17", NlnsUnreachable, kZero, 6, 9},  // another adapter's
        {"10.0.0.18", NlnsReachable, kDevice, 6, 9},
        {"224.0.0.251", NlnsPermanent, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}},
        {"10.0.0.19", NlnsReachable, kDevice, 6, 7, AF_INET6},
    });
    // Takes the questions by reference and removes those it settles. A MAC is reported whether or
    // not the address was asked, but a failure only for an address that was, which is why .16
    // yields nothing.
    auto seen = sightingsFromRows(*table.table(), ours, asked, readAt);
    const std::string mac = "00:1B:2C:3D:4E:5F";
    const std::vector<NeighbourSighting> want{
        {{"", "10.0.0.10", mac, "Ethernet", ""}, false},
        {{"", "10.0.0.11", mac, "Ethernet", ""}, false},
        {{"", "10.0.0.13", "", "Ethernet", ""}, true},
        {{"", "10.0.0.14", "", "Ethernet", ""}, true},
    };
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].entry, want[i].entry) << i;
        EXPECT_EQ(seen[i].failed, want[i].failed) << i;
    }
    // The map has no fixed order, so the keys are sorted before comparing. The question to .17
    // stays open because the row for it belongs to another adapter.
    std::vector<uint32_t> left;
    for (const auto& [addr, at] : asked) left.push_back(addr);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<uint32_t>{ip("10.0.0.12"), ip("10.0.0.15"), ip("10.0.0.17")}));
}

// The next read starts 200 ms after the last one started, or twice the time that read took if this
// is longer: 100 ms still gives 200, 150 ms gives 300.
TEST(WindowsNeighbourWatch, ReadsNeverComeFasterThanTheyTake) {
    const NeighbourClock::time_point t0{std::chrono::hours(1)};
    struct Case {
        long long tookMs, nextMs;
    } cases[] = {{0, 200}, {10, 200}, {100, 200}, {150, 300}, {400, 800}};
    for (const auto& c : cases) {
        EXPECT_EQ(nextPollAt(t0, t0 + milliseconds(c.tookMs)) - t0, milliseconds(c.nextMs)) << c.tookMs;
    }
}

TEST(WindowsNeighbourWatch, AWaitEndsAtItsDeadlineOrAtOnceWhenCancelled) {
    auto watch = openNeighbourWatch(tdl::Context::background(), {{"Loopback", "127.0.0.1", "127.0.0.0/8"}});
    ASSERT_TRUE(watch) << watch.error().message();
    auto t0 = NeighbourWatch::Clock::now();
    // This deadline is shorter than the 200 ms between reads, so the wait must not sleep through
    // to the next read.
    auto quiet = (*watch)->wait(tdl::Context::background(), t0 + milliseconds(50));
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_GE(NeighbourWatch::Clock::now() - t0, milliseconds(50));

    auto ctx = tdl::Context::background();
    std::jthread stopper([ctx] {
        std::this_thread::sleep_for(milliseconds(50));
        ctx.cancel();
    });
    t0 = NeighbourWatch::Clock::now();
    auto stopped = (*watch)->wait(ctx, t0 + std::chrono::seconds(20));
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(tdl::isCancelled(stopped.error()));
    // With 50 ms gone before the cancel, a wait that looked at the context only every 200 ms could
    // miss this bound.
    EXPECT_LT(NeighbourWatch::Clock::now() - t0, milliseconds(150));
}
