/*
 * Decodes DNS messages by moving one cursor forward through the packet. The header reader steps
 * over the questions, and the record reader then takes one record at a time, so they must run in
 * that order. Names are the only part that may jump elsewhere in the message, and the cursor still
 * ends up behind the name where it stands. Failures come back as errors, and record data stays a
 * view, so the packet must outlive the records.
 */
#include "tdl/dns_reader.hpp"

#include <algorithm>
#include <string_view>

namespace tdl {

// Clamping keeps pos_ <= end_ <= message size, whatever offsets come in. The readers below rely on
// it: end_ - pos_ is unsigned and would wrap otherwise.
DnsCursor::DnsCursor(DnsBytes message, size_t begin, size_t end)
    : message_(message), end_(std::min(end, message.size())) {
    pos_ = std::min(begin, end_);
}

std::optional<uint8_t> DnsCursor::u8() {
    if (pos_ == end_) return std::nullopt;
    return message_[pos_++];
}

std::optional<uint16_t> DnsCursor::u16() {
    if (end_ - pos_ < 2) return std::nullopt;
    auto v = static_cast<uint16_t>(message_[pos_] << 8 | message_[pos_ + 1]);
    pos_ += 2;
    return v;
}

std::optional<DnsBytes> DnsCursor::bytes(size_t n) {
    if (end_ - pos_ < n) return std::nullopt;
    DnsBytes out = message_.subspan(pos_, n);
    pos_ += n;
    return out;
}

// Works on local copies and sets pos_ only at the terminating zero, so a failure leaves the cursor
// in place. Example: a name at 40 with a four-byte label has its pointer at 45; if that leads to
// 12, reading goes on there and the cursor finally stands at 47.
tdl::Result<std::string> DnsCursor::name(std::vector<std::string>* labels) {
    std::string text;
    std::vector<std::string> wire;
    size_t octets = 0;
    size_t pointers = 0;
    size_t at = pos_;
    size_t limit = end_;   // the cursor's own bytes until the first pointer
    size_t lowest = pos_;  // jump barrier: a pointer must lead below every byte read
    std::optional<size_t> resume;
    for (;;) {
        if (at >= limit) return tdl::fail("truncated DNS name");
        uint8_t b = message_[at];
        if ((b & 0xC0) == 0xC0) {
            if (limit - at < 2) return tdl::fail("truncated DNS pointer");
            size_t target = static_cast<size_t>(b & 0x3F) << 8 | message_[at + 1];
            if (target > at) return tdl::fail("forward DNS compression pointer");
            // Each jump must land below the previous target, so the targets strictly fall and the
            // loop has to end. After a jump to 12, the next pointer must lead to 11 or lower. A
            // pointer to itself passes the check above and is caught here.
            if (target >= lowest) return tdl::fail("DNS compression loop");
            if (++pointers > kMaxDNSNamePointers) {
                return tdl::fail("too many DNS compression pointers");
            }
            // Only the first pointer sets the resume position; later ones lie elsewhere in the
            // message.
            if (!resume) resume = at + 2;
            lowest = target;
            // After a jump the name may use the whole message, no longer just the cursor's range.
            limit = message_.size();
            at = target;
            continue;
        }
        if ((b & 0xC0) != 0) return tdl::fail("unsupported DNS label type");
        if (b == 0) {
            pos_ = resume ? *resume : at + 1;
            if (labels != nullptr) *labels = std::move(wire);
            if (text.empty()) text = ".";
            return text;
        }
        if (limit - at - 1 < b) return tdl::fail("truncated DNS label");
        // Counts each label with its length byte, so "example.com" comes to 12; the closing zero
        // byte is not counted.
        octets += 1 + b;
        if (octets > kMaxDNSNameOctets) return tdl::fail("DNS name too long");
        std::string_view label(reinterpret_cast<const char*>(message_.data() + at + 1), b);
        text.append(label);
        text += '.';
        if (labels != nullptr) wire.emplace_back(label);
        at += 1 + b;
    }
}

tdl::Result<DnsHeader> readDNSHeader(DnsCursor& c) {
    auto fields = c.bytes(kDnsHeaderSize);
    if (!fields) return tdl::fail("short DNS packet");
    auto at = [&](size_t i) { return static_cast<uint16_t>((*fields)[i] << 8 | (*fields)[i + 1]); };
    DnsHeader h{at(0), at(2), at(4), at(6), at(8), at(10)};
    for (size_t i = 0; i < h.questions; ++i) {
        if (auto n = c.name(); !n) return tdl::fail(n.error());
        // The question's type and class, two bytes each, are passed over.
        if (!c.bytes(4)) return tdl::fail("truncated DNS question");
    }
    return h;
}

tdl::Result<DnsRecord> readDNSRecord(DnsCursor& c) {
    auto n = c.name();
    if (!n) return tdl::fail(n.error());
    auto type = c.u16();
    auto classAndTTL = c.bytes(6);
    auto length = c.u16();
    // All three need checking: a failed read does not move the cursor, so a later, shorter one can
    // still succeed. With five bytes left, the type and the length are read although the six bytes
    // between them are not there.
    if (!type || !classAndTTL || !length) return tdl::fail("truncated DNS record");
    size_t at = c.position();
    auto data = c.bytes(*length);
    if (!data) return tdl::fail("truncated DNS rdata");
    return DnsRecord{std::move(*n), *type, *data, at};
}

tdl::Result<std::pair<std::string, size_t>> readDNSName(DnsBytes packet, size_t offset) {
    DnsCursor c(packet, offset, packet.size());
    auto n = c.name();
    if (!n) return tdl::fail(n.error());
    return std::pair{std::move(*n), c.position()};
}

tdl::Result<std::vector<DnsRecord>> parseDNSRecords(DnsBytes packet) {
    DnsCursor c(packet, 0, packet.size());
    auto header = readDNSHeader(c);
    if (!header) return tdl::fail(header.error());
    size_t records = header->records();
    std::vector<DnsRecord> out;
    // Every record takes at least 11 bytes: a count beyond that cannot be honest.
    out.reserve(std::min(records, (packet.size() - c.position()) / 11));
    for (size_t i = 0; i < records; ++i) {
        auto r = readDNSRecord(c);
        if (!r) return tdl::fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

tdl::Result<std::string> dnsRecordName(DnsBytes packet, const DnsRecord& record, std::vector<std::string>* labels) {
    // Bounded by the record's data, yet given the whole packet so that compression pointers can be
    // followed.
    DnsCursor c(packet, record.dataOffset, record.dataOffset + record.data.size());
    std::vector<std::string> wire;
    auto n = c.name(&wire);
    if (!n) return tdl::fail(n.error());
    if (!c.atEnd()) return tdl::fail("trailing bytes in DNS record data");
    // Handed over only after the last check, so the caller's labels stay untouched on failure.
    if (labels != nullptr) *labels = std::move(wire);
    return n;
}

}  // namespace tdl
