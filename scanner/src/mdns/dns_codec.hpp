#pragma once
// The small DNS wire codec of the browser: one-question queries out, records in.
// Records are read with the bounds-checked cursor of tdl/dns_reader.hpp.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tdl/dns_reader.hpp"
#include "tdl/error.hpp"

namespace scanner::mdns {

using Bytes = tdl::DnsBytes;
using TXTMap = std::map<std::string, std::string>;

// The reading side lives in common/ (tdl/dns_reader.hpp), shared with the application's
// name questions; the browser knows it by these names.
using tdl::dnsClassIN;
using tdl::DnsCursor;
using tdl::DnsRecord;
using tdl::dnsRecordName;
using tdl::dnsTypeA;
using tdl::dnsTypeAAAA;
using tdl::dnsTypePTR;
using tdl::dnsTypeSRV;
using tdl::dnsTypeTXT;
using tdl::kMaxDNSNameOctets;
using tdl::kMaxDNSNamePointers;
using tdl::parseDNSRecords;
using tdl::readDNSName;

inline constexpr uint16_t dnsClassUnicastResponse = 0x8000;

tdl::Result<std::vector<uint8_t>> dnsQuery(std::string_view name, uint16_t qtype, bool unicastResponse);
tdl::Result<std::vector<uint8_t>> encodeDNSName(std::string_view name);

// Record data readers. Data that is not made exactly of what its type holds is a bad
// record: an empty address, or an error.
std::string dnsRecordA(Bytes data);
std::string dnsRecordAAAA(Bytes data);
// Target and port.
tdl::Result<std::pair<std::string, int>> dnsRecordSRV(Bytes packet, const DnsRecord& record);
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
