#include "mdns/dns_codec.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tdl/ip_text.hpp"
#include "tdl/strings.hpp"

namespace scanner::mdns {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

DnsCursor dataCursor(Bytes packet, const DnsRecord& record) {
    return DnsCursor(packet, record.dataOffset, record.dataOffset + record.data.size());
}

}  // namespace

std::string ensureTrailingDot(std::string_view name) {
    std::string n = tdl::trim(name);
    if (n.empty() || n.back() == '.') return n;
    return n + ".";
}

std::string canonicalDNSName(std::string_view name) { return tdl::toLower(ensureTrailingDot(name)); }

DnsCursor::DnsCursor(Bytes message, size_t begin, size_t end) : message_(message), end_(std::min(end, message.size())) {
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

std::optional<Bytes> DnsCursor::bytes(size_t n) {
    if (end_ - pos_ < n) return std::nullopt;
    Bytes out = message_.subspan(pos_, n);
    pos_ += n;
    return out;
}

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
            if (target >= lowest) return tdl::fail("DNS compression loop");
            if (++pointers > kMaxDNSNamePointers) {
                return tdl::fail("too many DNS compression pointers");
            }
            if (!resume) resume = at + 2;
            lowest = target;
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
        octets += 1 + b;
        if (octets > kMaxDNSNameOctets) return tdl::fail("DNS name too long");
        std::string_view label(reinterpret_cast<const char*>(message_.data() + at + 1), b);
        text.append(label);
        text += '.';
        if (labels != nullptr) wire.emplace_back(label);
        at += 1 + b;
    }
}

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
    DnsCursor c(packet, offset, packet.size());
    auto n = c.name();
    if (!n) return tdl::fail(n.error());
    return std::pair{std::move(*n), c.position()};
}

tdl::Result<std::vector<DnsRecord>> parseDNSRecords(Bytes packet) {
    if (packet.size() < 12) return tdl::fail("short DNS packet");
    DnsCursor c(packet, 4, packet.size());  // ID and flags are not looked at
    size_t questions = *c.u16();
    size_t records = size_t{*c.u16()} + *c.u16() + *c.u16();
    for (size_t i = 0; i < questions; ++i) {
        if (auto n = c.name(); !n) return tdl::fail(n.error());
        if (!c.bytes(4)) return tdl::fail("truncated DNS question");
    }
    std::vector<DnsRecord> out;
    // Every record takes at least 11 bytes: a count beyond that cannot be honest.
    out.reserve(std::min(records, (packet.size() - c.position()) / 11));
    for (size_t i = 0; i < records; ++i) {
        auto n = c.name();
        if (!n) return tdl::fail(n.error());
        auto type = c.u16();
        auto classAndTTL = c.bytes(6);
        auto length = c.u16();
        if (!type || !classAndTTL || !length) return tdl::fail("truncated DNS record");
        size_t at = c.position();
        auto data = c.bytes(*length);
        if (!data) return tdl::fail("truncated DNS rdata");
        out.push_back({std::move(*n), *type, *data, at});
    }
    return out;
}

std::string dnsRecordA(Bytes data) {
    if (data.size() != 4) return "";
    return std::to_string(data[0]) + "." + std::to_string(data[1]) + "." + std::to_string(data[2]) + "." +
           std::to_string(data[3]);
}

std::string dnsRecordAAAA(Bytes data) {
    if (data.size() != 16) return "";
    tdl::IPv6Bytes a;
    std::copy(data.begin(), data.end(), a.begin());
    if (tdl::mappedIPv4(a)) return dnsRecordA(data.subspan(12, 4));
    return tdl::formatIPv6(a);
}

tdl::Result<std::pair<std::string, int>> dnsRecordSRV(Bytes packet, const DnsRecord& record) {
    DnsCursor c = dataCursor(packet, record);
    auto priorityAndWeight = c.bytes(4);
    auto port = c.u16();
    if (!priorityAndWeight || !port) return tdl::fail("truncated DNS record data");
    auto target = c.name();
    if (!target) return tdl::fail(target.error());
    if (!c.atEnd()) return tdl::fail("trailing bytes in DNS record data");
    return std::pair{std::move(*target), int{*port}};
}

tdl::Result<std::string> dnsRecordName(Bytes packet, const DnsRecord& record, std::vector<std::string>* labels) {
    DnsCursor c = dataCursor(packet, record);
    std::vector<std::string> wire;
    auto n = c.name(&wire);
    if (!n) return tdl::fail(n.error());
    if (!c.atEnd()) return tdl::fail("trailing bytes in DNS record data");
    if (labels != nullptr) *labels = std::move(wire);
    return n;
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

tdl::Result<std::vector<std::string_view>> dnsTXTStrings(Bytes data) {
    DnsCursor c(data, 0, data.size());
    std::vector<std::string_view> out;
    while (!c.atEnd()) {
        auto text = c.bytes(*c.u8());
        if (!text) return tdl::fail("truncated TXT string");
        out.emplace_back(reinterpret_cast<const char*>(text->data()), text->size());
    }
    return out;
}

tdl::Result<std::optional<TXTMap>> parseTXTRecord(Bytes data) {
    auto strings = dnsTXTStrings(data);
    if (!strings) return tdl::fail(strings.error());
    TXTMap attrs;
    for (std::string_view s : *strings) {
        auto eq = s.find('=');
        std::string key = tdl::trim(s.substr(0, eq));
        if (key.empty()) continue;  // also the empty string
        attrs[key] = eq == std::string_view::npos ? std::string() : std::string(s.substr(eq + 1));
    }
    if (attrs.empty()) return std::optional<TXTMap>();
    return std::optional<TXTMap>(std::move(attrs));
}

std::string escapeDNSLabel(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (unsigned char c : label) {
        if (c == '.' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03u", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

tdl::Result<std::vector<std::string>> dnsNameLabels(std::string_view name) {
    std::vector<std::string> labels;
    std::string label;
    auto close = [&]() -> tdl::Status {
        if (label.empty()) return tdl::fail("empty label in DNS name");
        if (label.size() > 63) return tdl::fail("DNS label too long");
        labels.push_back(std::move(label));
        label.clear();
        return {};
    };
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '.') {
            if (auto r = close(); !r) return tdl::fail(r.error());
            continue;
        }
        if (c != '\\') {
            label += c;
            continue;
        }
        if (++i >= name.size()) return tdl::fail("DNS name ends inside an escape");
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            label += name[i];
            continue;
        }
        if (i + 2 >= name.size() || !std::isdigit(static_cast<unsigned char>(name[i + 1])) ||
            !std::isdigit(static_cast<unsigned char>(name[i + 2]))) {
            return tdl::fail("short \\DDD escape in DNS name");
        }
        int code = (name[i] - '0') * 100 + (name[i + 1] - '0') * 10 + (name[i + 2] - '0');
        if (code > 255) return tdl::fail("\\DDD escape beyond 255 in DNS name");
        label += static_cast<char>(code);
        i += 2;
    }
    if (!label.empty()) {
        if (auto r = close(); !r) return tdl::fail(r.error());
    }
    return labels;
}

std::string unescapedCanonicalName(std::string_view name) {
    auto labels = dnsNameLabels(name);
    if (!labels) return canonicalDNSName(name);
    std::string joined;
    for (const auto& l : *labels) joined += l + ".";
    return canonicalDNSName(joined);
}

}  // namespace scanner::mdns
