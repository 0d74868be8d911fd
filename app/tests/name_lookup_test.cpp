// The name questions: their datagrams, strict reading of the answers, and the lookup
// round that asks unnamed devices with fakes in place of the network.
#include "probe/name_lookup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "evidence/device_builder.hpp"
#include "probe/name_wire.hpp"
#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;
using locator::testing::RecordingSession;

namespace {

void put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

std::string header(unsigned id, unsigned flags, unsigned qd, unsigned an) {
    std::string out;
    for (unsigned v : {id, flags, qd, an, 0u, 0u}) put16(out, v);
    return out;
}

std::string wildcardName() {
    std::string out(1, '\x20');
    out += "CK";
    out += std::string(30, 'A');
    out += '\0';
    return out;
}

struct NbName {
    std::string name;
    unsigned suffix;
    unsigned flags;
};

// A node status answer as a responder writes it.
std::string nodeStatus(unsigned id, const std::vector<NbName>& names, const std::string& stats) {
    std::string data(1, static_cast<char>(names.size()));
    for (const auto& n : names) {
        std::string padded = n.name;
        padded.resize(15, ' ');
        data += padded;
        data += static_cast<char>(n.suffix);
        put16(data, n.flags);
    }
    data += stats;
    std::string out = header(id, 0x8400, 0, 1) + wildcardName();
    put16(out, 0x21);
    put16(out, 1);
    out += std::string(4, '\0');
    put16(out, static_cast<unsigned>(data.size()));
    return out + data;
}

const std::string kStats = std::string("\x02\x7b\x3d\x00\x00\x12", 6) + std::string(40, '\0');

TEST(NameWire, NodeStatusQueryIsTheWildcardQuestion) {
    auto q = netbiosNodeStatusQuery(0x1234);
    std::string expected = header(0x1234, 0, 1, 0) + wildcardName();
    put16(expected, 0x21);
    put16(expected, 1);
    EXPECT_EQ(std::string(q.begin(), q.end()), expected);
}

TEST(NameWire, NodeStatusAnswersGiveTheFirstUniqueWorkstationName) {
    struct Case {
        const char* what;
        std::vector<NbName> names;
        std::string stats;
        NetbiosNodeStatus want;
    } cases[] = {
        {"workstation name and unit id",
         {{"WORKGROUP", 0x00, 0x8400}, {"FILESRV", 0x20, 0x0400}, {"FILESRV", 0x00, 0x0400}},
         kStats,
         {"FILESRV", "02:7B:3D:00:00:12"}},
        {"no statistics, zero unit id", {{"NAS-1", 0x00, 0x0400}}, std::string(6, '\0'), {"NAS-1", ""}},
        {"only group and service names", {{"WORKGROUP", 0x00, 0x8000}, {"PRN", 0x20, 0}}, "", {"", ""}},
        {"an empty table", {}, "", {"", ""}},
        {"a name with a control byte is passed over", {{"BAD\x01", 0x00, 0}, {"GOOD", 0x00, 0}}, "", {"GOOD", ""}},
    };
    for (const auto& c : cases) {
        auto got = parseNetbiosNodeStatus(nodeStatus(0x4242, c.names, c.stats), 0x4242);
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(NameWire, MalformedNodeStatusAnswersAreErrors) {
    std::string good = nodeStatus(7, {{"HOST", 0x00, 0}}, kStats);
    ASSERT_TRUE(parseNetbiosNodeStatus(good, 7));
    // Every truncation up to the name table's end, and every bad header.
    size_t tableEnd = good.size() - kStats.size();
    for (size_t n = 0; n < tableEnd; ++n) {
        EXPECT_FALSE(parseNetbiosNodeStatus(good.substr(0, n), 7)) << "cut at " << n;
    }
    std::string overCount = good;
    overCount[good.size() - kStats.size() - 19] = 9;  // nine names announced, one present
    std::string longData = good;
    longData[good.size() - kStats.size() - 20] = '\x7F';  // data length past the end
    std::string query = good;
    query[2] = 0;  // not a response
    std::string refused = good;
    refused[3] = 0x05;
    std::string loopName = header(7, 0x8400, 0, 1) + std::string("\x3F", 1);
    for (const auto& [what, datagram, id] :
         {std::tuple{"name count past the record", overCount, 7}, std::tuple{"record past the datagram", longData, 7},
          std::tuple{"a query", query, 7}, std::tuple{"an error code", refused, 7},
          std::tuple{"another query's id", good, 8}, std::tuple{"a label past the end", loopName, 7}}) {
        auto got = parseNetbiosNodeStatus(datagram, static_cast<std::uint16_t>(id));
        ASSERT_FALSE(got) << what;
        EXPECT_NE(got.error().message().find("malformed"), std::string::npos) << what;
    }
    // Garbled bytes never crash, and whatever is read stays within the datagram.
    std::mt19937 gen(1);
    for (int i = 0; i < 2000; ++i) {
        std::string g = good;
        for (int k = 0; k < 4; ++k) g[gen() % g.size()] = static_cast<char>(gen());
        if (auto got = parseNetbiosNodeStatus(g, 7)) {
            EXPECT_LE(got->hostname.size(), 15u);
        }
    }
}

std::string ptrAnswer(unsigned id, const std::string& target) {
    auto q = llmnrPtrQuery(static_cast<std::uint16_t>(id), "20.1.18.198.in-addr.arpa");
    std::string out(q.begin(), q.end());
    out[2] = static_cast<char>(0x80);
    out[7] = 1;  // one answer
    out += std::string("\xC0\x0C", 2);
    put16(out, 12);
    put16(out, 1);
    out += std::string(4, '\0');
    put16(out, static_cast<unsigned>(target.size()));
    return out + target;
}

TEST(NameWire, LlmnrPtrQuestionAndAnswer) {
    EXPECT_EQ(reverseLookupName("198.18.1.20"), "20.1.18.198.in-addr.arpa");
    EXPECT_EQ(reverseLookupName("fe80::1"), "");
    auto q = llmnrPtrQuery(0x0102, "20.1.18.198.in-addr.arpa");
    std::string expected = header(0x0102, 0, 1, 0) +
                           std::string(
                               "\x02"
                               "20\x01"
                               "1\x02"
                               "18\x03"
                               "198\x07"
                               "in-addr\x04"
                               "arpa",
                               25) +
                           '\0';
    put16(expected, 12);
    put16(expected, 1);
    EXPECT_EQ(std::string(q.begin(), q.end()), expected);

    std::string target = std::string("\x06winbox\x03lab", 11) + '\0';
    auto got = parseLlmnrPtrAnswer(ptrAnswer(9, target), 9);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "winbox.lab");
    // A target that points back into the question is read through the pointer.
    got = parseLlmnrPtrAnswer(ptrAnswer(9, std::string("\x03pc1\xC0\x0F", 6)), 9);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "pc1.1.18.198.in-addr.arpa");

    std::string good = ptrAnswer(9, target);
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parseLlmnrPtrAnswer(good.substr(0, n), 9)) << n;
    std::string loop = ptrAnswer(9, std::string("\xC0", 1));
    loop += '\0';
    loop[loop.size() - 1] = static_cast<char>(loop.size() - 2);  // the pointer points at itself
    loop[loop.size() - 4] = 2;                                   // its record holds both bytes
    EXPECT_FALSE(parseLlmnrPtrAnswer(loop, 9));
    EXPECT_FALSE(parseLlmnrPtrAnswer(ptrAnswer(9, std::string("\x03"
                                                              "a\x01"
                                                              "b",
                                                              4) +
                                                      '\0'),
                                     9));
}

// A PTR answer whose record says its data is `length` bytes, with `after` behind it.
std::string ptrAnswerWithLength(unsigned id, const std::string& data, unsigned length, const std::string& after) {
    std::string out = ptrAnswer(id, data);
    out[out.size() - data.size() - 2] = static_cast<char>(length >> 8);
    out[out.size() - data.size() - 1] = static_cast<char>(length & 0xFF);
    return out + after;
}

TEST(NameWire, PtrNamesAreReadWithTheDnsReadersRules) {
    std::string plain = ptrAnswer(9, "");
    size_t dataAt = plain.size();
    const std::string evil = std::string(
                                 "\x04"
                                 "evil",
                                 5) +
                             '\0';
    struct Case {
        const char* what;
        std::string datagram;
    } cases[] = {
        // The pointer leads ahead, to a name placed behind the record.
        {"a forward compression pointer",
         ptrAnswerWithLength(9, std::string("\xC0", 1) + static_cast<char>(dataAt + 2), 2, evil)},
        // The record holds two bytes of a name that goes on past it.
        {"a name running past its record", ptrAnswerWithLength(9, evil.substr(0, 2), 2, evil.substr(2))},
        {"a name ending before its record does", ptrAnswerWithLength(9, evil + "xy", 8, "")},
        {"a label holding a dot", ptrAnswer(9, std::string("\x03"
                                                           "a.b",
                                                           4) +
                                                   '\0')},
        {"a name beyond 255 octets",
         [] {
             std::string t;
             for (int i = 0; i < 5; ++i) t += static_cast<char>(60) + std::string(60, 'a');
             return ptrAnswer(9, t + '\0');
         }()},
    };
    for (const auto& c : cases) {
        auto got = parseLlmnrPtrAnswer(c.datagram, 9);
        if (got) {
            ADD_FAILURE() << c.what << " gave " << *got;
            continue;
        }
        EXPECT_NE(got.error().message().find("malformed"), std::string::npos) << c.what;
    }
    std::string longest;
    for (int i = 0; i < 4; ++i) longest += static_cast<char>(62) + std::string(62, 'a');
    auto got = parseLlmnrPtrAnswer(ptrAnswer(9, longest + '\0'), 9);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 4 * 63u - 1);
}

TEST(NameWire, ResolvedNamesAndAnswerMatching) {
    EXPECT_EQ(*checkResolvedName("nas-1.lab."), "nas-1.lab");
    EXPECT_EQ(*checkResolvedName(""), "");
    for (const std::string bad :
         {std::string("a..b"), std::string(64, 'x') + ".lab", std::string("bad\x01.lab"), std::string(254, 'a')}) {
        EXPECT_FALSE(checkResolvedName(bad)) << bad;
    }
    std::string answer = nodeStatus(0x0102, {}, "");
    EXPECT_TRUE(isAnswerTo(answer, 0x0102));
    EXPECT_FALSE(isAnswerTo(answer, 0x0103));
    EXPECT_FALSE(isAnswerTo(header(0x0102, 0, 1, 0), 0x0102));  // a query, not its answer
    EXPECT_FALSE(isAnswerTo(answer.substr(0, 11), 0x0102));
}

// A responder on loopback that answers the first query it gets with a script of
// datagrams, each built from the query's id, some sent from a second port.
class LoopbackResponder {
public:
    struct Send {
        bool fromOtherPort = false;
        std::function<std::string(unsigned id)> datagram;
        std::chrono::milliseconds delay{0};
    };

    explicit LoopbackResponder(std::vector<Send> script)
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          other_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this, script = std::move(script)] {
            std::array<char, 512> query{};
            asio::ip::udp::endpoint asker;
            asio::error_code ec;
            size_t n = socket_.receive_from(asio::buffer(query), asker, 0, ec);
            if (ec || n < 2) return;
            unsigned id = static_cast<unsigned char>(query[0]) << 8 | static_cast<unsigned char>(query[1]);
            for (const auto& s : script) {
                std::this_thread::sleep_for(s.delay);
                if (stop_) return;
                auto d = s.datagram(id);
                (s.fromOtherPort ? other_ : socket_).send_to(asio::buffer(d), asker, 0, ec);
            }
        });
    }
    ~LoopbackResponder() {
        stop_ = true;
        asio::error_code ec;
        socket_.shutdown(asio::socket_base::shutdown_both, ec);
        socket_.close(ec);
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::socket other_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(NameQuestions, TheAnswerIsFoundBehindDatagramsThatAreNotIt) {
    auto named = [](const std::string& name) {
        return [name](unsigned id) { return nodeStatus(id, {{name, 0x00, 0x0400}}, kStats); };
    };
    // The largest table a node may send: 255 names, the workstation name last.
    std::vector<NbName> full(254, NbName{"SHARE", 0x20, 0x0400});
    full.push_back({"BIGTABLE", 0x00, 0x0400});
    using Send = LoopbackResponder::Send;
    struct Case {
        const char* what;
        std::vector<Send> script;
        const char* want;
    } cases[] = {
        {"another query's id first",
         {{false, [&](unsigned id) { return named("DECOY")(id ^ 0x5A5A); }}, {false, named("REAL")}},
         "REAL"},
        {"another port first", {{true, named("DECOY")}, {false, named("REAL")}}, "REAL"},
        {"a query and a runt first",
         {{false, [](unsigned id) { return header(id, 0, 1, 0); }},
          {false, [](unsigned) { return std::string("\x01", 1); }},
          {false, named("REAL")}},
         "REAL"},
        {"a node status answer of the largest size",
         {{false, [&](unsigned id) { return nodeStatus(id, full, kStats); }}},
         "BIGTABLE"},
    };
    for (const auto& c : cases) {
        LoopbackResponder responder(c.script);
        auto got = netbiosNameAt(tdl::Context::background(), "127.0.0.1", responder.port(), 3000);
        EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.what;
    }
    std::string target = std::string("\x06winbox\x03lab", 11) + '\0';
    LoopbackResponder llmnr({{false,
                              [&](unsigned id) {
                                  return ptrAnswer(id ^ 1,
                                                   "\x05"
                                                   "decoy\0");
                              }},
                             {false, [&](unsigned id) { return ptrAnswer(id, target); }}});
    auto got = llmnrNameAt(tdl::Context::background(), "127.0.0.1", llmnr.port(), 3000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "winbox.lab");
}

TEST(NameQuestions, DatagramsThatAreNotTheAnswerDoNotExtendTheWait) {
    // Another query's answer every 20 ms for far longer than the question waits.
    std::vector<LoopbackResponder::Send> flood(100, {false,
                                                     [](unsigned id) {
                                                         return nodeStatus(id ^ 1, {{"DECOY", 0x00, 0}}, "");
                                                     },
                                                     20ms});
    LoopbackResponder responder(flood);
    auto start = std::chrono::steady_clock::now();
    auto got = netbiosNameAt(tdl::Context::background(), "127.0.0.1", responder.port(), 300);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "");
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
}

// A store with devices, and a lookup whose sources are fakes that count their calls.
struct LookupFixture {
    RecordingSession session;
    std::shared_ptr<EvidenceStore> store = newEvidenceStore();
    ScanSettings settings = normalizeScanSettings(defaultScanSettings());
    std::mutex mu;
    std::map<std::string, int> calls;  // "source|ip"
    std::atomic<int> inFlight{0}, maxInFlight{0};
    std::map<std::string, std::string> answers;  // "source|ip" -> name

    NameQuery fake(const std::string& source) {
        return [this, source](const tdl::Context& ctx, const std::string& ip, int) -> tdl::Result<std::string> {
            int now = ++inFlight;
            int seen = maxInFlight.load();
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(5ms);
            --inFlight;
            std::lock_guard lock(mu);
            ++calls[source + "|" + ip];
            if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
            return answers[source + "|" + ip];
        };
    }
    std::unique_ptr<NameLookup> lookup() {
        settings.requestsPerSecond = 100000;
        return std::make_unique<NameLookup>(session, 1, settings, store,
                                            NameLookupSeams{fake("reverse_dns"), fake("netbios"), fake("llmnr")});
    }
    void add(const std::string& source, const std::string& ip, const std::string& hostname = "") {
        EvidenceRecord r;
        r.source = source;
        r.ip = ip;
        if (source == "arp_cache") {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", std::stoi(ip.substr(ip.rfind('.') + 1)));
            r.mac = mac;
        }
        r.hostname = hostname;
        r.confidence = "medium";
        r.timestamp = "2026-01-01T00:00:00Z";
        ASSERT_TRUE(store->add({r}));
    }
    Device device(const std::string& ip) {
        for (const auto& d : mergeEvidenceRecords(store->shared())) {
            if (d.ip == ip) return d;
        }
        return {};
    }
};

TEST(NameLookup, AsksEachSourceOnceForUnnamedDevicesAndTheAnswersNameThem) {
    LookupFixture f;
    f.add("arp_cache", "10.0.0.2");
    f.add("arp_cache", "10.0.0.3");
    f.add("passive_service", "10.0.0.3", "printer.local");
    f.add("tcp_probe", "10.0.0.4");
    f.add("arp_cache", "10.0.0.5", "10.0.0.5");  // an address is no name
    f.answers = {
        {"reverse_dns|10.0.0.2", "desk-2.lab.test."}, {"netbios|10.0.0.4", "FILESRV"}, {"llmnr|10.0.0.5", "10.0.0.5"}};
    auto lookup = f.lookup();
    ASSERT_TRUE(lookup->lookUpOnce(tdl::Context::background()));
    std::map<std::string, int> want;
    for (const char* ip : {"10.0.0.2", "10.0.0.4", "10.0.0.5"}) {
        for (const char* s : {"reverse_dns", "netbios", "llmnr"}) want[std::string(s) + "|" + ip] = 1;
    }
    EXPECT_EQ(f.calls, want);

    Device two = f.device("10.0.0.2"), four = f.device("10.0.0.4"), five = f.device("10.0.0.5");
    EXPECT_EQ(two.name, "desk-2.lab.test");
    EXPECT_EQ(two.sources, (std::vector<std::string>{"arp_cache", "reverse_dns"}));
    EXPECT_EQ(two.mac, "02:00:00:00:00:02");
    EXPECT_EQ(four.name, "FILESRV");
    EXPECT_EQ(four.confidence, "medium");  // a low-confidence name lowers nothing
    EXPECT_EQ(five.sources, std::vector<std::string>{"arp_cache"});
    EXPECT_EQ(f.device("10.0.0.3").name, "printer.local");

    // A later round asks only what is new: a device that is still unnamed is not asked again.
    f.add("arp_cache", "10.0.0.6");
    f.calls.clear();
    ASSERT_TRUE(lookup->lookUpOnce(tdl::Context::background()));
    EXPECT_EQ(f.calls, (std::map<std::string, int>{
                           {"llmnr|10.0.0.6", 1}, {"netbios|10.0.0.6", 1}, {"reverse_dns|10.0.0.6", 1}}));
    // One diagnostic per source and round, with its counts.
    auto events = f.session.payloads();
    ASSERT_FALSE(events.empty());
    const auto& first = events.front()["diagnostic"];
    EXPECT_EQ(first["source"], "llmnr");
    EXPECT_EQ(first["detail"], "asked=3 named=0 failed=0");
}

TEST(NameLookup, ANetworkNameNeverDisplacesABetterOne) {
    // The merge's grading: a device's own or announced name stays, an empty device is filled.
    LookupFixture f;
    f.add("arp_cache", "10.0.0.7");
    f.add("passive_service", "10.0.0.7", "lobby.local");
    f.add("netbios", "10.0.0.7", "LOBBY-PC");
    f.add("http_identity", "10.0.0.8", "stair-sensor");
    f.add("reverse_dns", "10.0.0.8", "host-8.isp.example");
    EXPECT_EQ(f.device("10.0.0.7").name, "lobby.local");
    EXPECT_EQ(f.device("10.0.0.8").name, "stair-sensor");
    EXPECT_EQ(preferredSource({"reverse_dns", "tcp_probe"}), "tcp_probe");
}

TEST(NameLookup, OfficeSafeModeAsksOnlyTheResolver) {
    LookupFixture f;
    f.settings.officeSafeMode = true;
    f.add("arp_cache", "10.0.0.2");
    ASSERT_TRUE(f.lookup()->lookUpOnce(tdl::Context::background()));
    EXPECT_EQ(f.calls, (std::map<std::string, int>{{"reverse_dns|10.0.0.2", 1}}));
}

TEST(NameLookup, QuestionsInFlightStayWithinTheConcurrencyAndEight) {
    for (int concurrency : {3, 64}) {
        LookupFixture f;
        f.settings.concurrency = concurrency;
        for (int i = 2; i < 40; ++i) f.add("arp_cache", "10.0.0." + std::to_string(i));
        ASSERT_TRUE(f.lookup()->lookUpOnce(tdl::Context::background()));
        EXPECT_EQ(f.calls.size(), 38u * 3);
        EXPECT_LE(f.maxInFlight.load(), std::min(concurrency, kMaxNameQuestionsInFlight)) << concurrency;
        EXPECT_GE(f.maxInFlight.load(), 2) << concurrency;
    }
}

TEST(NameLookup, ACancelledRoundStopsAskingAndSaysSo) {
    LookupFixture f;
    for (int i = 2; i < 200; ++i) f.add("arp_cache", "10.0.0." + std::to_string(i));
    auto ctx = tdl::Context::background().child();
    auto lookup = f.lookup();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(30ms);
        ctx.cancel();
    });
    auto r = lookup->lookUpOnce(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(tdl::isCancelled(r.error()));
    std::lock_guard lock(f.mu);
    EXPECT_LT(f.calls.size(), 198u * 3);
}

TEST(NameLookup, RunWaitsForPassesAndEndsWithTheContext) {
    LookupFixture f;
    f.add("arp_cache", "10.0.0.2");
    auto lookup = f.lookup();
    auto ctx = tdl::Context::background().child();
    std::jthread task([&] { lookup->run(ctx); });
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(f.mu);
        EXPECT_TRUE(f.calls.empty());
    }
    lookup->passDone();
    auto asked = [&] {
        std::lock_guard lock(f.mu);
        return f.calls.size();
    };
    for (int i = 0; i < 200 && asked() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(asked(), 3u);
    ctx.cancel();
}

}  // namespace
