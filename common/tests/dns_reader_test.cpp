// The DNS reader's header and record steps, as the application's name questions use
// them; names and whole packets are covered with the mDNS browser's codec tests.
#include "tdl/dns_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tdl;

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(DnsReader, HeaderQuestionsAndRecordsInOrder) {
    // id 0x1234, a response, one question, one answer and one additional record.
    std::string m("\x12\x34\x84\x00\x00\x01\x00\x01\x00\x00\x00\x01", 12);
    m += std::string("\x02pc\x03lab\x00\x00\x0C\x00\x01", 12);
    m += std::string("\xC0\x0C\x00\x0C\x00\x01\x00\x00\x00\x0A\x00\x02\xC0\x0C", 14);
    m += std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x0A\x00\x00\x01", 15);
    auto packet = bytesOf(m);
    DnsCursor c(packet, 0, packet.size());
    auto h = readDNSHeader(c);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->id, 0x1234);
    EXPECT_EQ(h->flags, 0x8400);
    EXPECT_EQ(h->questions, 1);
    EXPECT_EQ(h->records(), 2u);
    EXPECT_EQ(c.position(), 24u);  // behind the question
    auto answer = readDNSRecord(c);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->name, "pc.lab.");
    EXPECT_EQ(answer->type, dnsTypePTR);
    EXPECT_EQ(*dnsRecordName(packet, *answer), "pc.lab.");
    auto extra = readDNSRecord(c);
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->name, ".");
    EXPECT_EQ(extra->data.size(), 4u);
    EXPECT_TRUE(c.atEnd());
    EXPECT_FALSE(readDNSRecord(c));
}

TEST(DnsReader, HostileHeadersAndRecordsAreErrors) {
    struct Case {
        const char* what;
        std::string packet;
        const char* error;
    } cases[] = {
        {"short header", std::string("\x12\x34\x84\x00", 4), "short DNS packet"},
        {"question past the end", std::string("\0\0\x84\0\0\x01\0\0\0\0\0\0\x02pc\0", 16), "truncated DNS question"},
        {"question name ahead of itself", std::string("\0\0\x84\0\0\x01\0\0\0\0\0\0\xC0\x0E\0\0\0\0", 18),
         "forward DNS compression pointer"},
    };
    for (const auto& c : cases) {
        auto packet = bytesOf(c.packet);
        DnsCursor cursor(packet, 0, packet.size());
        auto h = readDNSHeader(cursor);
        ASSERT_FALSE(h) << c.what;
        EXPECT_EQ(h.error().message(), c.error) << c.what;
    }
    // A record whose data runs past the message, and a PTR name that runs past its data.
    std::string head("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12);
    auto past = bytesOf(head + std::string("\0\0\x0C\0\x01\0\0\0\0\0\x09\x01x\0", 14));
    DnsCursor c1(past, 12, past.size());
    EXPECT_EQ(readDNSRecord(c1).error().message(), "truncated DNS rdata");
    auto beyond = bytesOf(head + std::string("\0\0\x0C\0\x01\0\0\0\0\0\x02\x01x\0", 14));
    DnsCursor c2(beyond, 12, beyond.size());
    auto r = readDNSRecord(c2);
    ASSERT_TRUE(r);
    EXPECT_EQ(dnsRecordName(beyond, *r).error().message(), "truncated DNS name");
}
