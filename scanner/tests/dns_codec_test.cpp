#include "mdns/dns_codec.hpp"

#include <gtest/gtest.h>

#include "dns_wire.hpp"

using namespace scanner::mdns;
using scanner::testing::Wire;

namespace {
const std::string kBrowse = "_http._tcp.local.";

Bytes view(const std::vector<uint8_t>& v) { return Bytes(v.data(), v.size()); }

TXTMap txtOf(Bytes data) {
    auto txt = parseTXTRecord(data);
    return txt && *txt ? **txt : TXTMap{};
}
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
        {{3, 'a', 'b', 'c'}, 0, "truncated DNS name"},      // no terminating zero
        {{5, 'a', 'b'}, 0, "truncated DNS label"},          // length past the end
        {{0xC0, 0x00}, 0, "DNS compression loop"},          // points at itself
        {{1, 'a', 0xC0, 0x00}, 0, "DNS compression loop"},  // back to the start
        {{1, 'a', 0xC0}, 0, "truncated DNS pointer"},
        {{0x40, 0}, 0, "unsupported DNS label type"},
        {{0x80, 0}, 0, "unsupported DNS label type"},
        {{0xC0, 0x10}, 0, "forward DNS compression pointer"},        // past the end
        {{0, 0xC0, 0x03, 0}, 1, "forward DNS compression pointer"},  // ahead, though a name is there
        {{1, 'a', 1, 'b', 0xC0, 0x02}, 0, "DNS compression loop"},   // back into its own labels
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
    // Each pointer leads further back, yet a chain of them is only there to waste time.
    Wire chain;
    chain.name("a.");
    for (size_t i = 0; i <= kMaxDNSNamePointers; ++i) {
        chain.pointer(static_cast<uint16_t>(i == 0 ? 0 : chain.size() - 2));
    }
    EXPECT_EQ(readDNSName(view(chain.b), chain.size() - 2).error().message(), "too many DNS compression pointers");
}

TEST(DnsCodec, ReadNameWithPointers) {
    Wire w;
    w.name("Printer.Local.");  // offset 0
    size_t ptrAt = w.size();
    w.u8(3).text("web").pointer(0);
    auto r = readDNSName(view(w.b), ptrAt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "web.Printer.Local.");  // case kept
    EXPECT_EQ(r->second, w.size());             // two bytes behind the pointer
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
    auto [target, port] = *dnsRecordSRV(view(packet), (*records)[1]);
    EXPECT_EQ(target, "cam-1.local.");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(txtOf((*records)[2].data).at("a"), "b=");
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
}

// A name or string in a record's data ends within that data and the data holds nothing
// else; otherwise the record is bad, while the datagram and its other records stand.
TEST(DnsCodec, RecordDataFailures) {
    const std::string inst = "Cam._http._tcp.local.";
    struct Case {
        const char* what;
        Wire record;  // owner at offset 12, record header, data
        const char* error;
    } cases[] = {
        {"PTR without data (read on, it named the next record's owner)", Wire().header(0, 2).name(kBrowse).rr(12, 0),
         "truncated DNS name"},
        {"PTR name running past its data", Wire().header(0, 2).name(kBrowse).rr(12, 4).u8(3).text("Cam"),
         "truncated DNS name"},
        {"PTR label running past its data", Wire().header(0, 2).name(kBrowse).rr(12, 2).u8(3).text("C"),
         "truncated DNS label"},
        {"PTR pointer cut by its data", Wire().header(0, 2).name(kBrowse).rr(12, 1).u8(0xC0), "truncated DNS pointer"},
        {"PTR with bytes behind its name", Wire().header(0, 2).name(kBrowse).rr(12, 4).pointer(12).u16(0),
         "trailing bytes in DNS record data"},
        {"PTR pointing ahead", Wire().header(0, 2).name(kBrowse).rr(12, 2).pointer(42),
         "forward DNS compression pointer"},
        {"SRV without priority, weight and port", Wire().header(0, 2).name(inst).rr(33, 4).u16(0).u16(0),
         "truncated DNS record data"},
        {"SRV without target", Wire().header(0, 2).name(inst).rr(33, 6).u16(0).u16(0).u16(80), "truncated DNS name"},
        {"SRV target running past its data",
         Wire().header(0, 2).name(inst).rr(33, 9).u16(0).u16(0).u16(80).u8(5).text("ca"), "truncated DNS label"},
        {"SRV with bytes behind its target",
         Wire().header(0, 2).name(inst).rr(33, 10).u16(0).u16(0).u16(80).pointer(12).u16(0),
         "trailing bytes in DNS record data"},
        {"TXT string running past its data", Wire().header(0, 2).name(inst).rr(16, 4).u8(5).text("a=b"),
         "truncated TXT string"},
    };
    for (auto& c : cases) {
        // The next record follows at once: a read past the data would run into it.
        c.record.name("next.local.").rr(dnsTypeA, 4).bytes({198, 18, 1, 9});
        Bytes packet = view(c.record.b);
        auto records = parseDNSRecords(packet);
        ASSERT_TRUE(records) << c.what;
        ASSERT_EQ(records->size(), 2u) << c.what;
        const DnsRecord& r = (*records)[0];
        tdl::Status decoded;
        if (r.type == dnsTypePTR) {
            if (auto n = dnsRecordName(packet, r); !n) decoded = tdl::fail(n.error());
        } else if (r.type == dnsTypeSRV) {
            if (auto srv = dnsRecordSRV(packet, r); !srv) decoded = tdl::fail(srv.error());
        } else if (auto txt = parseTXTRecord(r.data); !txt) {
            decoded = tdl::fail(txt.error());
        }
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error().message(), c.error) << c.what;
        EXPECT_EQ(dnsRecordA((*records)[1].data), "198.18.1.9") << c.what;
    }
    // Pointers inside record data still lead back into the whole message.
    Wire ok;
    ok.header(0, 2).name(kBrowse).rr(12, 6).u8(3).text("Cam").pointer(12);
    ok.name(inst).rr(33, 8).u16(0).u16(0).u16(80).pointer(12);
    Bytes packet = view(ok.b);
    auto records = parseDNSRecords(packet);
    ASSERT_TRUE(records);
    EXPECT_EQ(*dnsRecordName(packet, (*records)[0]), inst);
    EXPECT_EQ(*dnsRecordSRV(packet, (*records)[1]), (std::pair<std::string, int>{kBrowse, 80}));
}

TEST(DnsCodec, TXTAttributes) {
    Wire w;
    w.u8(4).text("a=b=").u8(0).u8(3).text("key").u8(1).text("=").u8(5).text(" k =v").u8(3).text("a=c");
    EXPECT_EQ(txtOf(view(w.b)), (TXTMap{{"a", "c"}, {"key", ""}, {"k", "v"}}));
    EXPECT_EQ(*parseTXTRecord(view(std::vector<uint8_t>{0})), std::nullopt);
    EXPECT_EQ(*parseTXTRecord(Bytes{}), std::nullopt);
    EXPECT_EQ(*parseTXTRecord(view(std::vector<uint8_t>{1, '='})), std::nullopt);
    // A string whose length runs past the data makes the whole record bad.
    Wire cut;
    cut.u8(3).text("x=1").u8(200).text("y=2");
    EXPECT_EQ(parseTXTRecord(view(cut.b)).error().message(), "truncated TXT string");
}

TEST(DnsCodec, NameHelpers) {
    EXPECT_EQ(canonicalDNSName(" Printer.Local "), "printer.local.");
    EXPECT_EQ(ensureTrailingDot("  "), "");
    EXPECT_EQ(ensureTrailingDot("a."), "a.");
}

TEST(DnsCodec, NameTextEscapes) {
    // Escaping a label and reading it back gives the label; the text form keeps dots,
    // backslashes and control bytes apart from the label separators.
    struct Case {
        std::string label, text;
    } cases[] = {{"Office Printer", "Office Printer"},
                 {"Floor 2. Printer", "Floor 2\\. Printer"},
                 {"back\\slash", "back\\\\slash"},
                 {std::string("tab\there\x7f", 9), "tab\\009here\\127"},
                 {"Caf\xc3\xa9", "Caf\xc3\xa9"}};
    for (const auto& c : cases) {
        EXPECT_EQ(escapeDNSLabel(c.label), c.text);
        auto labels = dnsNameLabels(c.text + "._http._tcp.example.com.");
        ASSERT_TRUE(labels) << c.text;
        EXPECT_EQ(*labels, (std::vector<std::string>{c.label, "_http", "_tcp", "example", "com"}));
    }
    // Any escaped character stands for itself; \DDD for its code.
    EXPECT_EQ(*dnsNameLabels("a\\ b\\065.c"), (std::vector<std::string>{"a bA", "c"}));
    for (const char* bad : {"a..b", ".a", "a\\", "a\\25", "a\\2x5", "a\\256", "."}) {
        EXPECT_FALSE(dnsNameLabels(bad)) << bad;
    }
    EXPECT_FALSE(dnsNameLabels(std::string(64, 'x') + ".test"));
    EXPECT_EQ(unescapedCanonicalName("My\\.Printer._HTTP._tcp.Lab.test"), "my.printer._http._tcp.lab.test.");
    EXPECT_EQ(unescapedCanonicalName("bad\\"), "bad\\.");
}
