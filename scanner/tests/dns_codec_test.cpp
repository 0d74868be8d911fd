#include <gtest/gtest.h>

#include "dns_wire.hpp"
#include "mdns/dns_codec.hpp"

using namespace scanner::mdns;
using scanner::testing::Wire;

namespace {
Bytes view(const std::vector<uint8_t>& v) { return Bytes(v.data(), v.size()); }
}  // namespace

TEST(DnsCodec, BrowseQueryDatagram) {
    auto q = dnsQuery("_http._tcp.local.", dnsTypePTR, true);
    ASSERT_TRUE(q);
    Wire want;
    want.bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}).name("_http._tcp.local.").bytes({0x00, 0x0C, 0x80, 0x01});
    EXPECT_EQ(*q, want.b);
    auto plain = dnsQuery("host.local", dnsTypeA, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->back(), 0x01);
    EXPECT_EQ((*plain)[plain->size() - 2], 0x00);
}

TEST(DnsCodec, EncodeNameRules) {
    EXPECT_EQ(*encodeDNSName("."), std::vector<uint8_t>{0});
    EXPECT_EQ(*encodeDNSName(" a.B "), *encodeDNSName("a.B."));
    EXPECT_EQ(*encodeDNSName("a.B"), (std::vector<uint8_t>{1, 'a', 1, 'B', 0}));
    EXPECT_EQ(encodeDNSName("a..b").error().message(), "empty DNS label in \"a..b.\"");
    EXPECT_EQ(encodeDNSName(".a").error().message(), "empty DNS label in \".a.\"");
    EXPECT_EQ(encodeDNSName("").error().message(), "empty DNS label in \"\"");
    EXPECT_EQ(encodeDNSName(std::string(64, 'x') + ".local").error().message(),
              "DNS label too long in \"" + std::string(64, 'x') + ".local.\"");
    EXPECT_TRUE(encodeDNSName(std::string(63, 'x') + ".local"));
    EXPECT_EQ(dnsQuery("a..b", dnsTypeA, true).error().message(), "empty DNS label in \"a..b.\"");
}

TEST(DnsCodec, ReadNameFailures) {
    struct Case {
        std::vector<uint8_t> packet;
        size_t offset;
        const char* error;
    } cases[] = {
        {{}, 0, "truncated DNS name"},
        {{3, 'a', 'b', 'c'}, 0, "truncated DNS name"},          // no terminating zero
        {{5, 'a', 'b'}, 0, "truncated DNS label"},              // length past the end
        {{0xC0, 0x00}, 0, "DNS compression loop"},              // points at itself
        {{1, 'a', 0xC0, 0x00}, 0, "DNS compression loop"},      // back to the start
        {{1, 'a', 0xC0}, 0, "truncated DNS pointer"},
        {{0x40, 0}, 0, "unsupported DNS label type"},
        {{0x80, 0}, 0, "unsupported DNS label type"},
        {{0xC0, 0x10}, 0, "truncated DNS name"},                // pointer past the end
    };
    for (const auto& c : cases) {
        auto r = readDNSName(view(c.packet), c.offset);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Names longer than the DNS limit are refused, however they are built.
    Wire longName;
    for (int i = 0; i < 5; ++i) longName.u8(60).text(std::string(60, 'a'));
    longName.u8(0);
    EXPECT_EQ(readDNSName(view(longName.b), 0).error().message(), "DNS name too long");
}

TEST(DnsCodec, ReadNameWithPointers) {
    Wire w;
    w.name("Printer.Local.");  // offset 0
    size_t ptrAt = w.size();
    w.u8(3).text("web").pointer(0);
    auto r = readDNSName(view(w.b), ptrAt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "web.Printer.Local.");   // case kept
    EXPECT_EQ(r->second, w.size());              // two bytes behind the pointer
    auto root = readDNSName(view(std::vector<uint8_t>{0}), 0);
    EXPECT_EQ(root->first, ".");
    EXPECT_EQ(root->second, 1u);
    // A label may hold a dot and any byte.
    Wire odd;
    odd.u8(3).text("a.b").u8(0);
    EXPECT_EQ(readDNSName(view(odd.b), 0)->first, "a.b.");
}

TEST(DnsCodec, ParseRecordsAndReaders) {
    auto packet = scanner::testing::fullAnswer("Lobby Cam", "cam-1.local.", {192, 168, 1, 20}, 8080, "a=b=");
    auto records = parseDNSRecords(view(packet));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 4u);
    EXPECT_EQ((*records)[0].type, dnsTypePTR);
    EXPECT_EQ(*dnsRecordName(view(packet), (*records)[0]), "Lobby Cam._http._tcp.local.");
    auto [target, port] = dnsRecordSRV(view(packet), (*records)[1]);
    EXPECT_EQ(target, "cam-1.local.");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(parseTXTRecord((*records)[2].data)->at("a"), "b=");
    EXPECT_EQ(dnsRecordA((*records)[3].data), "192.168.1.20");
    EXPECT_EQ((*records)[3].name, "cam-1.local.");
}

TEST(DnsCodec, ParseFailuresDiscardTheWholePacket) {
    EXPECT_EQ(parseDNSRecords(view(std::vector<uint8_t>(11, 0))).error().message(), "short DNS packet");
    Wire q;
    q.header(1, 0).name("x.local.").u16(1);  // question missing its class
    EXPECT_EQ(parseDNSRecords(view(q.b)).error().message(), "truncated DNS question");
    Wire rec;
    rec.header(0, 1).name("x.local.").u16(1).u16(1);
    EXPECT_EQ(parseDNSRecords(view(rec.b)).error().message(), "truncated DNS record");
    Wire rdata;
    rdata.header(0, 2).name("x.local.").rr(1, 4).bytes({1, 2, 3, 4}).name("y.local.").rr(1, 40).bytes({1, 2});
    EXPECT_EQ(parseDNSRecords(view(rdata.b)).error().message(), "truncated DNS rdata");
    // A count far beyond the bytes present is simply a truncated packet.
    Wire lying;
    lying.header(0, 65535).name("x.local.").rr(1, 4).bytes({1, 2, 3, 4});
    EXPECT_FALSE(parseDNSRecords(view(lying.b)));
    // Trailing bytes after the counted records are ignored.
    Wire trailing;
    trailing.header(0, 1).name("x.local.").rr(1, 4).bytes({1, 2, 3, 4}).bytes({9, 9, 9});
    EXPECT_EQ(parseDNSRecords(view(trailing.b))->size(), 1u);
}

TEST(DnsCodec, AddressReaders) {
    std::vector<uint8_t> sixteen(16, 0);
    EXPECT_EQ(dnsRecordA(view(sixteen)), "");
    sixteen[15] = 1;
    EXPECT_EQ(dnsRecordAAAA(view(sixteen)), "::1");
    std::vector<uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7};
    EXPECT_EQ(dnsRecordAAAA(view(mapped)), "10.0.0.7");
    EXPECT_EQ(dnsRecordAAAA(view(std::vector<uint8_t>{1, 2, 3, 4})), "");
    // SRV data too short, or whose target does not decode, gives nothing.
    Wire w;
    w.header(0, 1).name("s.local.").rr(33, 6).u16(0).u16(0).u16(80);
    auto recs = parseDNSRecords(view(w.b));
    ASSERT_TRUE(recs);
    EXPECT_EQ(dnsRecordSRV(view(w.b), (*recs)[0]), (std::pair<std::string, int>{"", 0}));
}

TEST(DnsCodec, TXTAttributes) {
    Wire w;
    w.u8(4).text("a=b=").u8(0).u8(3).text("key").u8(1).text("=").u8(5).text(" k =v").u8(3).text("a=c");
    auto attrs = parseTXTRecord(view(w.b));
    ASSERT_TRUE(attrs);
    EXPECT_EQ(*attrs, (TXTMap{{"a", "c"}, {"key", ""}, {"k", "v"}}));
    EXPECT_FALSE(parseTXTRecord(view(std::vector<uint8_t>{0})));
    EXPECT_FALSE(parseTXTRecord(Bytes{}));
    // A length past the end stops the walk but keeps what was read.
    Wire cut;
    cut.u8(3).text("x=1").u8(200).text("y=2");
    EXPECT_EQ(*parseTXTRecord(view(cut.b)), (TXTMap{{"x", "1"}}));
    EXPECT_EQ(parseTXTRecord(view(std::vector<uint8_t>{1, '='})), std::nullopt);
}

TEST(DnsCodec, NameHelpers) {
    EXPECT_EQ(canonicalDNSName(" Printer.Local "), "printer.local.");
    EXPECT_EQ(ensureTrailingDot("  "), "");
    EXPECT_EQ(ensureTrailingDot("a."), "a.");
}
