#pragma once
// The small DNS wire codec of the browser: one-question queries out, records in.
// Every read goes through one bounds-checked cursor; records are views into the datagram.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tdl/error.hpp"

namespace scanner::mdns {

using Bytes = std::span<const uint8_t>;
using TXTMap = std::map<std::string, std::string>;

inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsTypePTR = 12;
inline constexpr uint16_t dnsTypeTXT = 16;
inline constexpr uint16_t dnsTypeAAAA = 28;
inline constexpr uint16_t dnsTypeSRV = 33;
inline constexpr uint16_t dnsClassIN = 1;
inline constexpr uint16_t dnsClassUnicastResponse = 0x8000;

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
    DnsCursor(Bytes message, size_t begin, size_t end);

    size_t position() const { return pos_; }
    bool atEnd() const { return pos_ == end_; }

    std::optional<uint8_t> u8();
    std::optional<uint16_t> u16();
    std::optional<Bytes> bytes(size_t n);
    // labels, when given, receive the name's labels as on the wire (a label may hold a ".").
    tdl::Result<std::string> name(std::vector<std::string>* labels = nullptr);

private:
    Bytes message_;
    size_t pos_;
    size_t end_;
};

struct DnsRecord {
    std::string name;
    uint16_t type = 0;
    Bytes data;             // view into the datagram
    size_t dataOffset = 0;  // position of data in the datagram
};

tdl::Result<std::vector<uint8_t>> dnsQuery(std::string_view name, uint16_t qtype, bool unicastResponse);
tdl::Result<std::vector<uint8_t>> encodeDNSName(std::string_view name);
// The name at offset and the offset just behind it where it stands.
tdl::Result<std::pair<std::string, size_t>> readDNSName(Bytes packet, size_t offset);
tdl::Result<std::vector<DnsRecord>> parseDNSRecords(Bytes packet);

// Record data readers. Data that is not made exactly of what its type holds is a bad
// record: an empty address, or an error.
std::string dnsRecordA(Bytes data);
std::string dnsRecordAAAA(Bytes data);
// Target and port.
tdl::Result<std::pair<std::string, int>> dnsRecordSRV(Bytes packet, const DnsRecord& record);
// The name in the record's data (a PTR target); labels as for DnsCursor::name.
tdl::Result<std::string> dnsRecordName(Bytes packet, const DnsRecord& record,
                                       std::vector<std::string>* labels = nullptr);
// A query for a name given as its wire labels, for names whose labels hold dots.
tdl::Result<std::vector<uint8_t>> dnsQueryLabels(const std::vector<std::string>& labels, uint16_t qtype,
                                                 bool unicastResponse);
// The character strings of TXT data.
tdl::Result<std::vector<std::string_view>> dnsTXTStrings(Bytes data);
// The attributes of TXT data; absent when it holds none.
tdl::Result<std::optional<TXTMap>> parseTXTRecord(Bytes data);

// One label in the text form of names: "." and "\\" escaped, control bytes as \DDD.
std::string escapeDNSLabel(std::string_view label);
// The labels of a name in text form, its \. \\ and \DDD escapes undone. A bad escape, an
// empty label inside the name or one longer than a label may be is an error.
tdl::Result<std::vector<std::string>> dnsNameLabels(std::string_view name);
// The canonical name with its escapes undone, as our codec spells names read off the wire,
// so that an escaped name and its answers compare equal (a name with a bad escape as is).
std::string unescapedCanonicalName(std::string_view name);

std::string ensureTrailingDot(std::string_view name);
std::string canonicalDNSName(std::string_view name);

}  // namespace scanner::mdns
