// Neighbour discovery against a neighbour table on the test's own clock.
#include "engine/neighbours.hpp"

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "fake_neighbours.hpp"
#include "fake_platform.hpp"

using namespace scanner;
using scanner::testing::FakeNeighbours;
using scanner::testing::FakeWorld;
using Clock = NeighbourWatch::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {
// Hosts .9 to .14; .10 is the interface's own.
const InterfaceInfo kEn0{"en0", "192.168.1.10", "192.168.1.8/29"};
// The /29 spans .8 to .15. Without its first and last address and the interface's own, five are
// left, in the order they are asked.
const std::vector<std::string> kAsked{"192.168.1.9", "192.168.1.11", "192.168.1.12", "192.168.1.13", "192.168.1.14"};

// The last octet's digits are used as text, not converted to hex: .14 ends in ":14" and .9 in a
// single ":9".
std::string macOf(const std::string& ip) { return "02:00:00:00:00:" + ip.substr(ip.rfind('.') + 1); }

// The delay counts from the moment the address is asked: 10 ms for a question sent at 10 ms shows
// up at 20 ms.
FakeNeighbours::Later answer(long long ms, const std::string& ip, const std::string& device = "en0") {
    return {milliseconds(ms), FakeNeighbours::resolved(ip, macOf(ip), device)};
}
FakeNeighbours::Later failure(long long ms, const std::string& ip) {
    return {milliseconds(ms), FakeNeighbours::failure(ip)};
}

// Holds the reports beside the status, so a test can check what was reported before a run failed.
struct Outcome {
    tdl::Status status;
    std::vector<Device> reported;
};

// Runs one discovery to its end on the fake table's clock. onLink holds one list of prefixes for
// each interface; left empty, the whole range of each interface is asked.
Outcome discover(FakeNeighbours& table, long long rate, const tdl::Context& ctx = tdl::Context::background(),
                 std::function<void(const Device&)> onReport = nullptr, std::vector<InterfaceInfo> ifaces = {kEn0},
                 std::vector<std::vector<std::string>> onLink = {}) {
    Outcome out;
    NeighbourDiscovery how;
    how.rate = rate;
    how.onLink = std::move(onLink);
    out.status = discoverNeighbours(ctx, table, ifaces, how, [&](const Device& d) -> tdl::Status {
        // Recorded before the callback runs, so a device whose report cancels the run is still in
        // the list.
        out.reported.push_back(d);
        if (onReport) onReport(d);
        return {};
    });
    return out;
}

std::vector<std::string> ips(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.ip);
    return out;
}

// Includes refused questions, so an address that was busy appears once for each try.
std::vector<std::string> askedIPs(const FakeNeighbours& table) {
    std::vector<std::string> out;
    for (const auto& q : table.questions) out.push_back(q.ip);
    return out;
}
}  // namespace

// .14 is reported from the table before anything is asked, and its later answer adds nothing. The
// same goes for the repeats of .11 and for the failure of .13 that follows its answer.
TEST(NeighbourDiscovery, ReportsEachNeighbourOnceInTheOrderTheTableShowedThem) {
    FakeNeighbours table;
    // Already known before the first question, and shown again when asked.
    table.known = {FakeNeighbours::resolved("192.168.1.14", macOf("192.168.1.14")),
                   FakeNeighbours::resolved("192.168.1.10", macOf("192.168.1.10")),  // our own address
                   FakeNeighbours::resolved("192.168.1.20", macOf("192.168.1.20")),  // outside the range
                   FakeNeighbours::resolved("192.168.1.12", macOf("192.168.1.12"), "en1")};
    table.answers["192.168.1.9"] = {answer(300, "192.168.1.9")};
    // Every change of state is shown again.
    table.answers["192.168.1.11"] = {answer(10, "192.168.1.11"), answer(11, "192.168.1.11"),
                                     answer(400, "192.168.1.11")};
    // A row from en1 doesn't settle the question asked on en0, so this address keeps the run open
    // to the end.
    table.answers["192.168.1.12"] = {answer(1, "192.168.1.12", "en1")};  // another interface's
    table.answers["192.168.1.13"] = {answer(5, "192.168.1.13"), failure(3000, "192.168.1.13")};
    table.answers["192.168.1.14"] = {answer(1, "192.168.1.14")};

    auto out = discover(table, 100);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(askedIPs(table), kAsked);
    // Questions at 0, 10, 20, 30 and 40 ms: .11 answers at 20 ms, .13 at 35 ms, .9 at 300 ms.
    EXPECT_EQ(ips(out.reported),
              (std::vector<std::string>{"192.168.1.14", "192.168.1.11", "192.168.1.13", "192.168.1.9"}));
    // A report must equal the device that an ARP table entry with the same address, MAC and
    // interface would give.
    for (const auto& d : out.reported) {
        EXPECT_EQ(d, *deviceFromARPEntry(kEn0, {"", d.ip, macOf(d.ip), "en0", ""}));
    }
    // .12 never answered on en0: the run watched until the settle time after the last
    // question.
    EXPECT_EQ(table.elapsed(), milliseconds(40) + kNeighbourSettle);
}

// An answer, a failure and a refusal each settle an address, but only an answer is reported.
TEST(NeighbourDiscovery, EndsAsSoonAsEveryAddressHasAnOutcome) {
    FakeNeighbours table;
    // A failure from before the question is not its outcome.
    table.known = {FakeNeighbours::failure("192.168.1.12")};
    table.answers["192.168.1.9"] = {answer(2, "192.168.1.9")};
    table.answers["192.168.1.11"] = {failure(3000, "192.168.1.11"), answer(3100, "192.168.1.11")};
    table.answers["192.168.1.12"] = {failure(2900, "192.168.1.12")};
    table.answers["192.168.1.13"] = {answer(1, "192.168.1.13")};
    // .14 is refused at once: no route to it.
    table.refuse = [](uint32_t addr) {
        return subnet::formatIPv4(addr) == "192.168.1.14" ? NeighbourWatch::Asked::unreachable
                                                          : NeighbourWatch::Asked::sent;
    };
    // One question each millisecond: .9 is asked at 0 and .14 at 4 ms. By then .9 and .13 have
    // answered and .14 is refused, so only the failures of .11 and .12 are still awaited.
    auto out = discover(table, 1000);
    ASSERT_TRUE(out.status) << out.status.error().message();
    // .11 failed at 3001 ms, .12 at 2902 ms: the end, before .11's late answer.
    EXPECT_EQ(ips(out.reported), (std::vector<std::string>{"192.168.1.9", "192.168.1.13"}));
    EXPECT_EQ(table.elapsed(), milliseconds(3001));
}

TEST(NeighbourDiscovery, NeverAsksFasterThanTheRate) {
    struct Case {
        long long rate;
        int busyTries;           // the third address is refused as busy this often
        long long slowReportMs;  // each report holds the run up this long
    } cases[] = {{1, 0, 0}, {7, 0, 0}, {200, 3, 0}, {200, 0, 900}, {10000, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        FakeNeighbours table;
        // Counted down through the reference in the lambda below, so the third address is taken
        // once its busy tries are used up.
        int busy = c.busyTries;
        table.refuse = [&](uint32_t addr) {
            if (subnet::formatIPv4(addr) == "192.168.1.12" && busy > 0) {
                --busy;
                return NeighbourWatch::Asked::busy;
            }
            return NeighbourWatch::Asked::sent;
        };
        for (const auto& ip : kAsked) table.answers[ip] = {answer(0, ip)};
        // The callback moves the fake clock, so a slow report holds up the run without any real
        // waiting.
        auto out = discover(table, c.rate, tdl::Context::background(),
                            [&](const Device&) { table.advance(milliseconds(c.slowReportMs)); });
        ASSERT_TRUE(out.status);
        // Each busy try is a question too: with 3 of them, the 5 addresses take 8 questions.
        ASSERT_EQ(table.questions.size(), kAsked.size() + c.busyTries);
        EXPECT_EQ(table.questions.front().at, FakeNeighbours::kStart) << "the first question goes at once";
        // Whole nanoseconds, rounded down: a rate of 7 gives 142857142.
        const nanoseconds interval(1'000'000'000LL / c.rate);
        for (size_t i = 1; i < table.questions.size(); ++i) {
            // Checked between neighbouring questions and not as an average, so a run held up for
            // 900 ms by a report can't catch up with a burst.
            auto gap = table.questions[i].at - table.questions[i - 1].at;
            EXPECT_GE(gap, interval) << "question " << i;
            // After a busy answer both limits hold, and the longer one decides.
            if (table.questions[i - 1].result == NeighbourWatch::Asked::busy) {
                EXPECT_GE(gap, kNeighbourBusyPause);
            }
        }
        // The answers come with no delay, so this order also shows that the busy address was asked
        // again before the run went on to the next one.
        EXPECT_EQ(ips(out.reported), kAsked);
    }
}

TEST(NeighbourDiscovery, AnAddressTheSystemNeverTakesCountsAsUnanswered) {
    FakeNeighbours table;
    table.refuse = [](uint32_t addr) {
        return subnet::formatIPv4(addr) == "192.168.1.9" ? NeighbourWatch::Asked::busy : NeighbourWatch::Asked::sent;
    };
    for (const auto& ip : kAsked) table.answers[ip] = {answer(1, ip)};
    auto out = discover(table, 1000);
    ASSERT_TRUE(out.status);
    // The other four addresses take one question each, and .9 takes kNeighbourBusyTries before the
    // run gives it up.
    EXPECT_EQ(table.questions.size(), kAsked.size() - 1 + kNeighbourBusyTries);
    EXPECT_EQ(ips(out.reported), (std::vector<std::string>(kAsked.begin() + 1, kAsked.end())));
    // Room for the busy pauses and 100 ms for the other questions and their answers: an address
    // that was given up is not waited for.
    EXPECT_LT(table.elapsed(), kNeighbourBusyTries * kNeighbourBusyPause + milliseconds(100));
}

TEST(NeighbourDiscovery, CancellationEndsTheRun) {
    {
        SCOPED_TRACE("from a report");
        FakeNeighbours table;
        for (const auto& ip : kAsked) table.answers[ip] = {answer(1, ip)};
        auto ctx = tdl::Context::background();
        // The callback itself returns success, so the error can only come from the cancelled
        // context. The first answer arrives at 1 ms and the second question is due at 10 ms, which
        // leaves one question and one report.
        auto out = discover(table, 100, ctx, [&](const Device&) { ctx.cancel(); });
        ASSERT_FALSE(out.status);
        EXPECT_TRUE(tdl::isCancelled(out.status.error()));
        EXPECT_EQ(ips(out.reported), std::vector<std::string>{"192.168.1.9"});
        EXPECT_EQ(table.questions.size(), 1u);
    }
    {
        SCOPED_TRACE("while watching after the last question");
        FakeNeighbours table;
        // The last question goes out at 40 ms and nothing answers, so at 500 ms the run is only
        // watching. It has to end at that very moment, not at the end of the settle time.
        table.cancelAt = FakeNeighbours::kStart + milliseconds(500);
        auto out = discover(table, 100);
        ASSERT_FALSE(out.status);
        EXPECT_TRUE(tdl::isCancelled(out.status.error()));
        EXPECT_EQ(table.elapsed(), milliseconds(500));
        EXPECT_EQ(table.questions.size(), kAsked.size());
    }
}

TEST(NeighbourDiscovery, AsksEachInterfaceRangeInTurnWithOneRate) {
    FakeNeighbours table;
    const InterfaceInfo en1{"en1", "10.0.0.1", "10.0.0.0/30"};   // one host besides ours
    const InterfaceInfo lone{"en2", "10.9.9.9", "10.9.9.9/32"};  // nothing to ask
    auto out = discover(table, 50, tdl::Context::background(), nullptr, {kEn0, lone, en1});
    ASSERT_TRUE(out.status);
    auto asked = kAsked;
    asked.push_back("10.0.0.2");
    EXPECT_EQ(askedIPs(table), asked);
    // Six questions at 20 ms each span 5 × 20 = 100 ms. Moving on to another interface neither
    // adds a pause nor lets a question go early.
    EXPECT_EQ(table.questions.back().at - table.questions.front().at, milliseconds(20) * (asked.size() - 1));
}

TEST(NeighbourDiscovery, AsksOnlyTheAddressesOnTheLink) {
    FakeNeighbours table;
    // In the range but off the link: reported when the table has it, never waited for.
    table.known = {FakeNeighbours::resolved("192.168.2.5", macOf("192.168.2.5"))};
    table.refuse = [](uint32_t) { return NeighbourWatch::Asked::unreachable; };
    const InterfaceInfo wide{"en0", "192.168.1.10", "192.168.0.0/22"};
    auto out = discover(table, 1000, tdl::Context::background(), nullptr, {wide},
                        {{"192.168.1.128/25", "10.0.0.0/8", "192.168.3.0/30", "192.168.1.0/24"}});
    ASSERT_TRUE(out.status);
    std::vector<std::string> want;
    for (int i = 1; i <= 254; ++i) {
        if (i != 10) want.push_back("192.168.1." + std::to_string(i));
    }
    want.insert(want.end(), {"192.168.3.1", "192.168.3.2"});
    EXPECT_EQ(askedIPs(table), want);
    EXPECT_EQ(ips(out.reported), std::vector<std::string>{"192.168.2.5"});
    // 253 addresses in the /24 and 2 in the /30 make 255 questions, the last of them at 254 ms.
    EXPECT_EQ(table.elapsed(), milliseconds(want.size() - 1)) << "every question refused: nothing to wait for";
}

TEST(NeighbourDiscovery, EngineAsksTheOverrideRangeRegardlessOfExclusions) {
    FakeNeighbours table;
    table.answers["192.168.1.13"] = {answer(1, "192.168.1.13")};
    FakeWorld w{.interfaces = {{"en0", "192.168.1.10", "192.168.1.0/24"}, {"en1", "10.0.0.2", "10.0.0.0/24"}},
                .arp = {{"", "192.168.1.200", "02:00:00:00:00:c8", "en0", ""}}};
    // The fake world keeps a pointer to the table, so the table must outlive the engine's runs.
    w.neighbours = &table;
    Options o;
    o.InterfaceName = "en0";
    o.NeighbourDiscovery = true;
    o.PrefixLength = 29;
    o.TargetIP = "192.168.1.12";
    // Lies inside the range and is still expected among the questions below.
    o.ExcludedIPs = {"192.168.1.11"};
    o.NeighbourRate = 1'000'000;  // held to the most the helper sends
    std::vector<Device> streamed;
    StreamHandlers handlers;
    handlers.Device = [&](const Device& d) -> tdl::Status {
        streamed.push_back(d);
        return {};
    };
    Engine engine(w.platform());
    auto outcome = engine.Stream(tdl::Context::background(), o, handlers);
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    // Neighbour discovery runs after the services phase and before the ARP phase.
    EXPECT_EQ(w.phases, (std::vector<std::string>{"services", "neighbours", "arp"}));
    // Only the chosen interface is handed to the watch; en1 is left out.
    ASSERT_EQ(w.neighbourInterfaces.size(), 1u);
    EXPECT_EQ(w.neighbourInterfaces[0].cidr, "192.168.1.8/29");
    EXPECT_EQ(askedIPs(table), kAsked);
    EXPECT_EQ(table.questions[1].at - table.questions[0].at, nanoseconds(1'000'000'000LL / MaxNeighbourRate));
    // The ARP phase reads the table with the same range: .200 is outside it.
    EXPECT_EQ(ips(streamed), std::vector<std::string>{"192.168.1.13"});
    // The devices streamed one by one and those in the final result must agree.
    EXPECT_EQ(ips(outcome.result.devices), std::vector<std::string>{"192.168.1.13"});

    // Without a table the fake can't open a watch. The engine made earlier sees the change, and
    // the same options now make the scan fail with the phase's name in front of the error, instead
    // of going on without neighbours.
    w.neighbours = nullptr;
    w.phases.clear();
    auto failed = engine.Scan(tdl::Context::background(), o);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message(), "neighbour discovery: no neighbour notifications here");
}
