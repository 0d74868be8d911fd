#pragma once
// Reading DNS-format messages from peers that may be hostile: the header, names with
// compression and resource records. Every read goes through one bounds-checked cursor;
// records are views into the datagram. The mDNS browser, the name questions (NetBIOS node
// status, LLMNR) and their fuzz targets all read with these rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tdl/error.hpp"

namespace tdl {

using DnsBytes = std::span<const uint8_t>;

inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsTypePTR = 12;
inline constexpr uint16_t dnsTypeTXT = 16;
inline constexpr uint16_t dnsTypeAAAA = 28;
inline constexpr uint16_t dnsTypeSRV = 33;
inline constexpr uint16_t dnsClassIN = 1;

inline constexpr size_t kDnsHeaderSize = 12;
// Longest name we decode, in wire octets (the DNS limit). Beyond it a hostile datagram
// could make every record carry a copy of one huge name.
inline constexpr size_t kMaxDNSNameOctets = 255;
// Compression pointers one name may follow. A name within 255 octets holds at most 127
// labels and an encoder points at most once per label: more is a chain meant to waste time.
inline constexpr size_t kMaxDNSNamePointers = 128;

// A read position inside [begin, end) of a message. Every read checks its bounds and
// says whether it succeeded; a failed read leaves the position where it was. A name may
// follow compression pointers back into the whole message, but the bytes read at the
// cursor's own position stay within its bounds: a name inside a record's data never runs
// on into the next record.
class DnsCursor {
public:
    DnsCursor(DnsBytes message, size_t begin, size_t end);

    size_t position() const { return pos_; }
    bool atEnd() const { return pos_ == end_; }

    std::optional<uint8_t> u8();
    std::optional<uint16_t> u16();
    std::optional<DnsBytes> bytes(size_t n);
    // labels, when given, receive the name's labels as on the wire (a label may hold a ".").
    tdl::Result<std::string> name(std::vector<std::string>* labels = nullptr);

private:
    DnsBytes message_;
    size_t pos_;
    size_t end_;
};

struct DnsHeader {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t questions = 0;
    uint16_t answers = 0;
    uint16_t authorities = 0;
    uint16_t additionals = 0;
    size_t records() const { return size_t{answers} + authorities + additionals; }
};

struct DnsRecord {
    std::string name;
    uint16_t type = 0;
    DnsBytes data;          // view into the datagram
    size_t dataOffset = 0;  // position of data in the datagram
};

// The header and the questions (their names checked, then passed over) of the message
// the cursor stands at the start of; the cursor is left at the first record.
tdl::Result<DnsHeader> readDNSHeader(DnsCursor& cursor);
// The record at the cursor, which is left behind it.
tdl::Result<DnsRecord> readDNSRecord(DnsCursor& cursor);
// The name at offset and the offset just behind it where it stands.
tdl::Result<std::pair<std::string, size_t>> readDNSName(DnsBytes packet, size_t offset);
// Every record of every section; one bad record fails the whole packet.
tdl::Result<std::vector<DnsRecord>> parseDNSRecords(DnsBytes packet);
// The name in the record's data (a PTR target), which must end where the data ends;
// labels as for DnsCursor::name.
tdl::Result<std::string> dnsRecordName(DnsBytes packet, const DnsRecord& record,
                                       std::vector<std::string>* labels = nullptr);

}  // namespace tdl
