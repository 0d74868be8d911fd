/*
 * Converts between DNS wire format and text: it encodes names and questions, decodes the data of
 * address, SRV and TXT records, and escapes or splits names. Names come in two text forms that
 * must not be mixed. encodeDNSName takes every dot as a label boundary, while dnsNameLabels
 * understands backslash escapes and yields raw labels that dnsQueryLabels can send even with dots
 * inside. Malformed input gives an error, except that address data of the wrong size gives an
 * empty string.
 */
#include "mdns/dns_codec.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tdl/ip_text.hpp"
#include "tdl/strings.hpp"

namespace scanner::mdns {

namespace {

// High byte first, as DNS requires: 0x0102 is written as 01 02.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The cursor gets the whole packet, bounded to the record's data, because a compressed name in
// that data may point to earlier bytes of the packet.
DnsCursor dataCursor(Bytes packet, const DnsRecord& record) {
    return DnsCursor(packet, record.dataOffset, record.dataOffset + record.data.size());
}

}  // namespace

// An empty name stays empty rather than becoming ".", which would mean the root.
std::string ensureTrailingDot(std::string_view name) {
    std::string n = tdl::trim(name);
    if (n.empty() || n.back() == '.') return n;
    return n + ".";
}

std::string canonicalDNSName(std::string_view name) { return tdl::toLower(ensureTrailingDot(name)); }

// "_http._tcp" becomes 5 "_http" 4 "_tcp" 0: a length byte before each label and a zero at the
// end.
tdl::Result<std::vector<uint8_t>> encodeDNSName(std::string_view name) {
    std::string full = ensureTrailingDot(name);
    if (full == ".") return std::vector<uint8_t>{0};
    std::vector<uint8_t> out;
    std::string_view rest(full);
    if (!rest.empty()) rest.remove_suffix(1);  // the one trailing dot
    for (const auto& label : tdl::split(rest, '.')) {
        if (label.empty()) return tdl::fail("empty DNS label in " + tdl::quote(full));
        // A length above 63 would set the top two bits of the length byte, which DNS uses to mark
        // compression pointers.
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
    // The 12-byte header: ID and flags zero, one question, and no answer, authority or additional
    // records.
    std::vector<uint8_t> out{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), encoded->begin(), encoded->end());
    put16(out, qtype);
    put16(out, unicastResponse ? (dnsClassUnicastResponse | dnsClassIN) : dnsClassIN);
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
    // An IPv4-mapped address is written in dotted form from its last four bytes, so it reads the
    // same as the matching A record.
    if (tdl::mappedIPv4(a)) return dnsRecordA(data.subspan(12, 4));
    return tdl::formatIPv6(a);
}

tdl::Result<std::pair<std::string, int>> dnsRecordSRV(Bytes packet, const DnsRecord& record) {
    DnsCursor c = dataCursor(packet, record);
    // Priority and weight, two bytes each, are skipped in one read; the port and target follow.
    auto priorityAndWeight = c.bytes(4);
    auto port = c.u16();
    if (!priorityAndWeight || !port) return tdl::fail("truncated DNS record data");
    auto target = c.name();
    if (!target) return tdl::fail(target.error());
    // The target has to end exactly where the record's data ends, otherwise the record is refused.
    if (!c.atEnd()) return tdl::fail("trailing bytes in DNS record data");
    return std::pair{std::move(*target), int{*port}};
}

// Labels are copied as raw bytes, so an instance name such as "My.Printer" stays one label. An
// empty list asks for the root.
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

// The returned views point into data, which must outlive them.
tdl::Result<std::vector<std::string_view>> dnsTXTStrings(Bytes data) {
    DnsCursor c(data, 0, data.size());
    std::vector<std::string_view> out;
    while (!c.atEnd()) {
        // Reading the length byte cannot fail here because the loop saw at least one byte left. A
        // length of 5 with 3 bytes remaining fails the whole record.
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
        // The first '=' splits, so "path=/a=b" gives "path" and "/a=b". Without one, substr takes
        // the whole string as key and the value is empty, the same as for "flag=".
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
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as below 0x20 and
    // pass through unchanged.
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

// Undoes escapeDNSLabel over a whole name: "My\.Printer.local." gives "My.Printer" and "local". A
// trailing dot is optional, an empty name gives no labels, and "a..b" fails.
tdl::Result<std::vector<std::string>> dnsNameLabels(std::string_view name) {
    std::vector<std::string> labels;
    std::string label;
    auto close = [&]() -> tdl::Status {
        if (label.empty()) return tdl::fail("empty label in DNS name");
        if (label.size() > 63) return tdl::fail("DNS label too long");
        labels.push_back(std::move(label));
        // A moved-from string has unspecified content, so it is cleared before the next label is
        // collected.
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
        // "\065" gives 65, the letter A. The index stands on the first digit; adding 2 puts it on
        // the last, and the loop's own step moves past it.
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

// For comparing names only: an escaped dot and a label boundary look alike in the result, so
// labels cannot be recovered from it. A name with broken escapes is compared as written, in lower
// case.
std::string unescapedCanonicalName(std::string_view name) {
    auto labels = dnsNameLabels(name);
    if (!labels) return canonicalDNSName(name);
    std::string joined;
    for (const auto& l : *labels) joined += l + ".";
    return canonicalDNSName(joined);
}

}  // namespace scanner::mdns
