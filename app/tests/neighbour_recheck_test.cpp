// Which addresses the later passes ask again: what the neighbour discovery asked and the
// store still knows no MAC for, round and round.
#include "probe/neighbour_recheck.hpp"

#include <gtest/gtest.h>

#include "config/ipv4.hpp"

using namespace locator;

namespace {

EvidenceRecord neighbour(const std::string& iface, const std::string& ip) {
    EvidenceRecord r;
    r.source = kSourceArpCache;
    r.interfaceName = iface;
    r.ip = ip;
    r.mac = "02:54:44:00:00:01";
    return r;
}

TEST(NeighbourRecheck, AsksWhatHasNoAnswerRoundAndRound) {
    auto feed = std::make_shared<NeighbourFeed>();
    auto store = newEvidenceStore();
    NeighbourRecheckCursor cursor(feed, store);
    EXPECT_FALSE(cursor.next());  // nothing asked yet

    feed->asked("eth0", ipToNumber("10.0.0.1"), ipToNumber("10.0.0.4"));
    feed->asked("eth1", ipToNumber("10.1.0.1"), ipToNumber("10.1.0.2"));
    (void)store->add({neighbour("eth0", "10.0.0.2"), neighbour("eth1", "10.0.0.3")});  // .3 on another link
    std::vector<std::string> asked;
    for (int i = 0; i < 10; ++i) asked.push_back(numberToIP(*cursor.next()));
    EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.1.0.1", "10.1.0.2", "10.0.0.1",
                                               "10.0.0.3", "10.0.0.4", "10.1.0.1", "10.1.0.2"}));

    // One that answers later is asked no more; with every one answered, none is left.
    (void)store->add({neighbour("eth0", "10.0.0.3")});
    asked.clear();
    for (int i = 0; i < 5; ++i) asked.push_back(numberToIP(*cursor.next()));
    EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.1", "10.0.0.4", "10.1.0.1", "10.1.0.2", "10.0.0.1"}));
    (void)store->add({neighbour("eth0", "10.0.0.1"), neighbour("eth0", "10.0.0.4"), neighbour("eth1", "10.1.0.1"),
                      neighbour("eth1", "10.1.0.2")});
    EXPECT_FALSE(cursor.next());

    EXPECT_EQ(neighbourRecheckRate(200), 2);
    EXPECT_EQ(neighbourRecheckRate(100), 1);
    EXPECT_EQ(neighbourRecheckRate(50), 1);
}

}  // namespace
