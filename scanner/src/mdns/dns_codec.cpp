#include "mdns/dns_codec.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "tdl/strings.hpp"

namespace scanner::mdns {

namespace {

uint16_t be16(Bytes p, size_t pos) { return static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Decodes one name. Loop protection marks visited positions with a per-name generation
// in a buffer the thread reuses, so no read allocates or clears a packet-sized table.
class NameReader {
public:
    explicit NameReader(Bytes packet) : packet_(packet) {
        thread_local std::vector<uint32_t> visited;
        thread_local uint32_t generation = 0;
        if (visited.size() < packet.size()) visited.resize(packet.size(), 0);
        if (++generation == 0) {  // wrapped: old marks could collide with new ones
            std::fill(visited.begin(), visited.end(), 0);
            generation = 1;
        }
        visited_ = visited.data();
        generation_ = generation;
    }

    tdl::Result<std::pair<std::string, size_t>> read(size_t offset, std::vector<std::string>* labels = nullptr) {
        std::string name;
        size_t octets = 0;
        bool jumped = false;
        size_t resume = 0;
        size_t pos = offset;
        for (;;) {
            if (pos >= packet_.size()) return tdl::fail("truncated DNS name");
            if (visited_[pos] == generation_) return tdl::fail("DNS compression loop");
            visited_[pos] = generation_;
            uint8_t b = packet_[pos];
            if ((b & 0xC0) == 0xC0) {
                if (pos + 1 >= packet_.size()) return tdl::fail("truncated DNS pointer");
                size_t target = static_cast<size_t>(b & 0x3F) << 8 | packet_[pos + 1];
                if (!jumped) {
                    resume = pos + 2;
                    jumped = true;
                }
                pos = target;
                continue;
            }
            if ((b & 0xC0) != 0) return tdl::fail("unsupported DNS label type");
            if (b == 0) {
                if (!jumped) resume = pos + 1;
                if (name.empty()) name = ".";
                return std::pair{std::move(name), resume};
            }
            if (pos + 1 + b > packet_.size()) return tdl::fail("truncated DNS label");
            octets += 1 + b;
            if (octets > kMaxDNSNameOctets) return tdl::fail("DNS name too long");
            std::string_view label(reinterpret_cast<const char*>(packet_.data() + pos + 1), b);
            name.append(label);
            name += '.';
            if (labels != nullptr) labels->emplace_back(label);
            pos += 1 + b;
        }
    }

private:
    Bytes packet_;
    uint32_t* visited_;
    uint32_t generation_;
};

}  // namespace

std::string ensureTrailingDot(std::string_view name) {
    std::string n = tdl::trim(name);
    if (n.empty() || n.back() == '.') return n;
    return n + ".";
}

std::string canonicalDNSName(std::string_view name) { return tdl::toLower(ensureTrailingDot(name)); }

tdl::Result<std::vector<uint8_t>> encodeDNSName(std::string_view name) {
    std::string full = ensureTrailingDot(name);
    if (full == ".") return std::vector<uint8_t>{0};
    std::vector<uint8_t> out;
    std::string_view rest(full);
    if (!rest.empty()) rest.remove_suffix(1);  // the one trailing dot
    for (const auto& label : tdl::split(rest, '.')) {
        if (label.empty()) return tdl::fail("empty DNS label in " + tdl::quote(full));
        if (label.size() > 63) return tdl::fail("DNS label too long in " + tdl::quote(full));
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

tdl::Result<std::vector<uint8_t>> dnsQuery(std::string_view name, uint16_t qtype, bool unicastResponse) {
    auto encoded = encodeDNSName(name);
    if (!encoded) return tdl::fail(encoded.error());
    std::vector<uint8_t> out{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), encoded->begin(), encoded->end());
    put16(out, qtype);
    put16(out, unicastResponse ? (dnsClassUnicastResponse | dnsClassIN) : dnsClassIN);
    return out;
}

tdl::Result<std::pair<std::string, size_t>> readDNSName(Bytes packet, size_t offset) {
    return NameReader(packet).read(offset);
}

tdl::Result<std::vector<dnsRecord>> parseDNSRecords(Bytes packet) {
    if (packet.size() < 12) return tdl::fail("short DNS packet");
    size_t questions = be16(packet, 4);
    size_t records = size_t{be16(packet, 6)} + be16(packet, 8) + be16(packet, 10);
    size_t pos = 12;
    for (size_t i = 0; i < questions; ++i) {
        auto n = NameReader(packet).read(pos);
        if (!n) return tdl::fail(n.error());
        pos = n->second;
        if (packet.size() - pos < 4) return tdl::fail("truncated DNS question");
        pos += 4;
    }
    std::vector<dnsRecord> out;
    // Every record takes at least 11 bytes: a count beyond that cannot be honest.
    out.reserve(std::min(records, (packet.size() - pos) / 11));
    for (size_t i = 0; i < records; ++i) {
        auto n = NameReader(packet).read(pos);
        if (!n) return tdl::fail(n.error());
        pos = n->second;
        if (packet.size() - pos < 10) return tdl::fail("truncated DNS record");
        uint16_t type = be16(packet, pos);
        size_t length = be16(packet, pos + 8);
        pos += 10;
        if (packet.size() - pos < length) return tdl::fail("truncated DNS rdata");
        out.push_back({std::move(n->first), type, packet.subspan(pos, length), pos});
        pos += length;
    }
    return out;
}

std::string dnsRecordA(Bytes data) {
    if (data.size() != 4) return "";
    return std::to_string(data[0]) + "." + std::to_string(data[1]) + "." + std::to_string(data[2]) +
           "." + std::to_string(data[3]);
}

std::string dnsRecordAAAA(Bytes data) {
    if (data.size() != 16) return "";
    in6_addr a{};
    std::memcpy(&a, data.data(), 16);
    if (IN6_IS_ADDR_V4MAPPED(&a)) return dnsRecordA(data.subspan(12, 4));
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return "";
    return text;
}

std::pair<std::string, int> dnsRecordSRV(Bytes packet, const dnsRecord& record) {
    if (record.data.size() < 7) return {"", 0};
    int port = be16(record.data, 4);
    auto target = readDNSName(packet, record.dataOffset + 6);
    if (!target) return {"", 0};
    return {std::move(target->first), port};
}

tdl::Result<std::string> dnsRecordName(Bytes packet, const dnsRecord& record,
                                       std::vector<std::string>* labels) {
    auto n = NameReader(packet).read(record.dataOffset, labels);
    if (!n) return tdl::fail(n.error());
    return std::move(n->first);
}

tdl::Result<std::vector<uint8_t>> dnsQueryLabels(const std::vector<std::string>& labels, uint16_t qtype,
                                                 bool unicastResponse) {
    std::vector<uint8_t> out{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const auto& label : labels) {
        if (label.empty() || label.size() > 63) return tdl::fail("invalid DNS label");
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    put16(out, qtype);
    put16(out, unicastResponse ? (dnsClassUnicastResponse | dnsClassIN) : dnsClassIN);
    return out;
}

std::optional<TXTMap> parseTXTRecord(Bytes data) {
    if (data.empty()) return std::nullopt;
    TXTMap attrs;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t length = data[pos++];
        if (length == 0) continue;
        if (length > data.size() - pos) break;
        std::string_view s(reinterpret_cast<const char*>(data.data() + pos), length);
        pos += length;
        auto eq = s.find('=');
        std::string key = tdl::trim(s.substr(0, eq));
        if (key.empty()) continue;
        attrs[key] = eq == std::string_view::npos ? std::string() : std::string(s.substr(eq + 1));
    }
    if (attrs.empty()) return std::nullopt;
    return attrs;
}

}  // namespace scanner::mdns
