#pragma once
// The small DNS wire codec of the browser: one-question queries out, records in.
// Every read is bounds-checked against the datagram; records are views into it.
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

struct dnsRecord {
    std::string name;
    uint16_t type = 0;
    Bytes data;             // view into the datagram
    size_t dataOffset = 0;  // position of data in the datagram
};

tdl::Result<std::vector<uint8_t>> dnsQuery(std::string_view name, uint16_t qtype, bool unicastResponse);
tdl::Result<std::vector<uint8_t>> encodeDNSName(std::string_view name);
// The name at offset and the offset just behind it where it stands.
tdl::Result<std::pair<std::string, size_t>> readDNSName(Bytes packet, size_t offset);
tdl::Result<std::vector<dnsRecord>> parseDNSRecords(Bytes packet);

std::string dnsRecordA(Bytes data);
std::string dnsRecordAAAA(Bytes data);
std::pair<std::string, int> dnsRecordSRV(Bytes packet, const dnsRecord& record);
// The name in the record's data; labels, when given, receive its labels as on the wire
// (a label may itself contain a ".").
tdl::Result<std::string> dnsRecordName(Bytes packet, const dnsRecord& record,
                                       std::vector<std::string>* labels = nullptr);
// A query for a name given as its wire labels, for names whose labels hold dots.
tdl::Result<std::vector<uint8_t>> dnsQueryLabels(const std::vector<std::string>& labels, uint16_t qtype,
                                                 bool unicastResponse);
std::optional<TXTMap> parseTXTRecord(Bytes data);

std::string ensureTrailingDot(std::string_view name);
std::string canonicalDNSName(std::string_view name);

}  // namespace scanner::mdns
