#include "probe/name_wire.hpp"

#include <array>
#include <optional>

#include "config/ipv4.hpp"
#include "tdl/dns_reader.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

constexpr std::uint16_t kTypeNbstat = 0x21;
constexpr std::uint16_t kResponseBit = 0x8000;
constexpr std::uint16_t kOpcodeMask = 0x7800;
constexpr std::uint16_t kRcodeMask = 0x000F;
constexpr std::uint16_t kGroupNameBit = 0x8000;
constexpr size_t kNetbiosNameEntry = 18;  // 15 name bytes, the suffix, two flag bytes
constexpr size_t kMaxLabel = 63;

tdl::Error malformed(std::string_view what) { return tdl::Error("malformed answer: " + std::string(what)); }

tdl::DnsBytes wire(std::string_view datagram) {
    return {reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()};
}

std::string_view text(tdl::DnsBytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool printable(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

// A host name's labels joined with dots; nullopt when a label is empty, too long, holds
// a dot of its own or a character no host name has.
std::optional<std::string> hostNameOf(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels) {
        if (label.empty() || label.size() > kMaxLabel || !printable(label) || label.find('.') != std::string::npos) {
            return std::nullopt;
        }
        if (!out.empty()) out += '.';
        out += label;
    }
    return out;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Header of a query with one question and nothing else.
std::vector<std::uint8_t> queryHeader(std::uint16_t id) {
    std::vector<std::uint8_t> out;
    put16(out, id);
    put16(out, 0);  // a standard query, no recursion asked
    put16(out, 1);
    for (int i = 0; i < 3; ++i) put16(out, 0);
    return out;
}

// The header of a response to id, after which c stands at the first answer.
tdl::Result<tdl::DnsHeader> readResponseHeader(tdl::DnsCursor& c, std::uint16_t id) {
    auto header = tdl::readDNSHeader(c);
    if (!header) return tdl::fail(malformed(header.error().message()));
    if (header->id != id) return tdl::fail(malformed("another query's id"));
    if ((header->flags & kResponseBit) == 0 || (header->flags & kOpcodeMask) != 0) {
        return tdl::fail(malformed("not a query answer"));
    }
    return header;
}

tdl::Result<tdl::DnsRecord> readAnswer(tdl::DnsCursor& c) {
    auto record = tdl::readDNSRecord(c);
    if (!record) return tdl::fail(malformed(record.error().message()));
    return record;
}

std::string macText(std::string_view six) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    bool zero = true;
    for (char c : six) {
        auto u = static_cast<unsigned char>(c);
        zero = zero && u == 0;
        if (!out.empty()) out += ':';
        out += kHex[u >> 4];
        out += kHex[u & 0x0F];
    }
    return zero ? std::string() : out;
}

}  // namespace

bool isAnswerTo(std::string_view datagram, std::uint16_t id) {
    if (datagram.size() < tdl::kDnsHeaderSize) return false;
    auto u16 = [&](size_t at) {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(datagram[at]) << 8 |
                                          static_cast<std::uint8_t>(datagram[at + 1]));
    };
    return u16(0) == id && (u16(2) & kResponseBit) != 0;
}

std::vector<std::uint8_t> netbiosNodeStatusQuery(std::uint16_t id) {
    auto out = queryHeader(id);
    // "*" and fifteen zero bytes, each byte written as two letters 'A' + nibble.
    std::array<std::uint8_t, 16> name{};
    name[0] = '*';
    out.push_back(32);
    for (auto b : name) {
        out.push_back(static_cast<std::uint8_t>('A' + (b >> 4)));
        out.push_back(static_cast<std::uint8_t>('A' + (b & 0x0F)));
    }
    out.push_back(0);
    put16(out, kTypeNbstat);
    put16(out, tdl::dnsClassIN);
    return out;
}

tdl::Result<NetbiosNodeStatus> parseNetbiosNodeStatus(std::string_view datagram, std::uint16_t id) {
    tdl::DnsCursor c(wire(datagram), 0, datagram.size());
    auto header = readResponseHeader(c, id);
    if (!header) return tdl::fail(header.error());
    if ((header->flags & kRcodeMask) != 0)
        return tdl::fail(malformed("error code " + std::to_string(header->flags & kRcodeMask)));
    if (header->answers == 0) return tdl::fail(malformed("no answer record"));
    auto record = readAnswer(c);
    if (!record) return tdl::fail(record.error());
    if (record->type != kTypeNbstat) return tdl::fail(malformed("not a node status record"));
    std::string_view data = text(record->data);
    if (data.empty()) return tdl::fail(malformed("empty node status"));
    size_t count = static_cast<std::uint8_t>(data[0]);
    if (1 + count * kNetbiosNameEntry > data.size()) return tdl::fail(malformed("name table beyond the record"));

    // What is kept is bounded whatever the table holds: one name of 15 bytes, one unit ID.
    NetbiosNodeStatus out;
    for (size_t i = 0; i < count && out.hostname.empty(); ++i) {
        std::string_view entry = data.substr(1 + i * kNetbiosNameEntry, kNetbiosNameEntry);
        auto suffix = static_cast<std::uint8_t>(entry[15]);
        auto flags = static_cast<std::uint16_t>((static_cast<std::uint8_t>(entry[16]) << 8) |
                                                static_cast<std::uint8_t>(entry[17]));
        if (suffix != 0x00 || (flags & kGroupNameBit) != 0) continue;
        std::string_view name = entry.substr(0, 15);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
        if (printable(name)) out.hostname = tdl::trim(name);
    }
    size_t stats = 1 + count * kNetbiosNameEntry;
    if (data.size() - stats >= 6) out.unitId = macText(data.substr(stats, 6));
    return out;
}

std::string reverseLookupName(std::string_view ip) {
    if (!isIPv4(ip)) return {};
    auto parts = tdl::split(std::string(ip), '.');
    if (parts.size() != 4) return {};
    return parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0] + ".in-addr.arpa";
}

std::vector<std::uint8_t> llmnrPtrQuery(std::uint16_t id, std::string_view name) {
    auto out = queryHeader(id);
    for (const auto& label : tdl::split(std::string(name), '.')) {
        if (label.empty() || label.size() > kMaxLabel) continue;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    put16(out, tdl::dnsTypePTR);
    put16(out, tdl::dnsClassIN);
    return out;
}

tdl::Result<std::string> parseLlmnrPtrAnswer(std::string_view datagram, std::uint16_t id) {
    tdl::DnsCursor c(wire(datagram), 0, datagram.size());
    auto header = readResponseHeader(c, id);
    if (!header) return tdl::fail(header.error());
    if ((header->flags & kRcodeMask) != 0) return std::string();  // a well-formed "no such name"
    for (std::uint16_t i = 0; i < header->answers; ++i) {
        auto record = readAnswer(c);
        if (!record) return tdl::fail(record.error());
        if (record->type != tdl::dnsTypePTR) continue;
        std::vector<std::string> labels;
        auto name = tdl::dnsRecordName(wire(datagram), *record, &labels);
        if (!name) return tdl::fail(malformed("bad PTR name: " + name.error().message()));
        auto host = hostNameOf(labels);
        if (!host) return tdl::fail(malformed("PTR name with characters no host name has"));
        return *host;
    }
    return std::string();
}

tdl::Result<std::string> checkResolvedName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return std::string();
    // The dotted text of a name within 255 wire octets is at most 253 characters.
    if (name.size() > tdl::kMaxDNSNameOctets - 2) return tdl::fail(malformed("resolved name too long"));
    auto host = hostNameOf(tdl::split(std::string(name), '.'));
    if (!host) return tdl::fail(malformed("resolved name with characters no host name has"));
    return *host;
}

}  // namespace locator
