#include "probe/name_wire.hpp"

#include <array>
#include <optional>

#include "config/ipv4.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeNbstat = 0x21;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kResponseBit = 0x8000;
constexpr std::uint16_t kOpcodeMask = 0x7800;
constexpr std::uint16_t kRcodeMask = 0x000F;
constexpr std::uint16_t kGroupNameBit = 0x8000;
constexpr size_t kNetbiosNameEntry = 18;  // 15 name bytes, the suffix, two flag bytes
constexpr size_t kMaxNameText = 255;
constexpr int kMaxNamePointers = 16;

tdl::Error malformed(std::string_view what) { return tdl::Error("malformed answer: " + std::string(what)); }

// Bounds-checked big-endian reads over one datagram.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    [[nodiscard]] size_t pos() const { return pos_; }
    [[nodiscard]] bool has(size_t n) const { return n <= data_.size() - pos_; }
    std::optional<std::uint8_t> u8() {
        if (!has(1)) return std::nullopt;
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    std::optional<std::uint16_t> u16() {
        if (!has(2)) return std::nullopt;
        auto v = static_cast<std::uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
        pos_ += 2;
        return v;
    }
    bool skip(size_t n) {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }
    std::optional<std::string_view> bytes(size_t n) {
        if (!has(n)) return std::nullopt;
        auto v = data_.substr(pos_, n);
        pos_ += n;
        return v;
    }
    // Steps over a name: labels up to the root, or up to a compression pointer.
    bool skipName() {
        for (size_t total = 0; total <= kMaxNameText;) {
            auto len = u8();
            if (!len) return false;
            if (*len == 0) return true;
            if ((*len & 0xC0) == 0xC0) return skip(1);
            if ((*len & 0xC0) != 0 || !skip(*len)) return false;
            total += *len + 1u;
        }
        return false;
    }
    [[nodiscard]] std::uint8_t byte(size_t at) const { return static_cast<std::uint8_t>(data_[at]); }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

bool printable(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

// The dotted name at offset, following compression pointers; nullopt when it runs off
// the datagram, loops, grows too long or holds characters no host name has.
std::optional<std::string> readName(std::string_view data, size_t offset) {
    std::string out;
    int jumps = 0;
    for (;;) {
        if (offset >= data.size()) return std::nullopt;
        auto len = static_cast<std::uint8_t>(data[offset]);
        if (len == 0) return out;
        if ((len & 0xC0) == 0xC0) {
            if (offset + 1 >= data.size() || ++jumps > kMaxNamePointers) return std::nullopt;
            offset = (static_cast<size_t>(len & 0x3F) << 8) | static_cast<std::uint8_t>(data[offset + 1]);
            continue;
        }
        if ((len & 0xC0) != 0 || len >= data.size() - offset) return std::nullopt;
        auto label = data.substr(offset + 1, len);
        if (!printable(label) || label.find('.') != std::string_view::npos) return std::nullopt;
        if (!out.empty()) out += '.';
        out += label;
        if (out.size() > kMaxNameText) return std::nullopt;
        offset += 1 + len;
    }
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

struct Header {
    std::uint16_t flags = 0;
    std::uint16_t questions = 0;
    std::uint16_t answers = 0;
};

// The header of a response to id, after which r stands at the first answer.
tdl::Result<Header> readResponseHeader(Reader& r, std::uint16_t id) {
    auto gotId = r.u16();
    auto flags = r.u16();
    auto qd = r.u16();
    auto an = r.u16();
    if (!gotId || !flags || !qd || !an || !r.skip(4)) return tdl::fail(malformed("short header"));
    if (*gotId != id) return tdl::fail(malformed("another query's id"));
    if ((*flags & kResponseBit) == 0 || (*flags & kOpcodeMask) != 0) return tdl::fail(malformed("not a query answer"));
    for (std::uint16_t i = 0; i < *qd; ++i) {
        if (!r.skipName() || !r.skip(4)) return tdl::fail(malformed("truncated question"));
    }
    return Header{*flags, *qd, *an};
}

struct ResourceRecord {
    std::uint16_t type = 0;
    size_t dataAt = 0;
    std::string_view data;
};

tdl::Result<ResourceRecord> readRecord(Reader& r) {
    if (!r.skipName()) return tdl::fail(malformed("truncated record name"));
    auto type = r.u16();
    auto cls = r.u16();
    if (!type || !cls || !r.skip(4)) return tdl::fail(malformed("truncated record"));
    auto len = r.u16();
    if (!len) return tdl::fail(malformed("truncated record"));
    size_t at = r.pos();
    auto data = r.bytes(*len);
    if (!data) return tdl::fail(malformed("record data beyond the datagram"));
    return ResourceRecord{*type, at, *data};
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
    put16(out, kClassIn);
    return out;
}

tdl::Result<NetbiosNodeStatus> parseNetbiosNodeStatus(std::string_view datagram, std::uint16_t id) {
    Reader r(datagram);
    auto header = readResponseHeader(r, id);
    if (!header) return tdl::fail(header.error());
    if ((header->flags & kRcodeMask) != 0)
        return tdl::fail(malformed("error code " + std::to_string(header->flags & kRcodeMask)));
    if (header->answers == 0) return tdl::fail(malformed("no answer record"));
    auto record = readRecord(r);
    if (!record) return tdl::fail(record.error());
    if (record->type != kTypeNbstat) return tdl::fail(malformed("not a node status record"));
    std::string_view data = record->data;
    if (data.empty()) return tdl::fail(malformed("empty node status"));
    size_t count = static_cast<std::uint8_t>(data[0]);
    if (1 + count * kNetbiosNameEntry > data.size()) return tdl::fail(malformed("name table beyond the record"));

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
        if (label.empty() || label.size() > 63) continue;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    put16(out, kTypePtr);
    put16(out, kClassIn);
    return out;
}

tdl::Result<std::string> parseLlmnrPtrAnswer(std::string_view datagram, std::uint16_t id) {
    Reader r(datagram);
    auto header = readResponseHeader(r, id);
    if (!header) return tdl::fail(header.error());
    if ((header->flags & kRcodeMask) != 0) return std::string();  // a well-formed "no such name"
    for (std::uint16_t i = 0; i < header->answers; ++i) {
        auto record = readRecord(r);
        if (!record) return tdl::fail(record.error());
        if (record->type != kTypePtr) continue;
        auto name = readName(datagram, record->dataAt);
        if (!name) return tdl::fail(malformed("bad PTR name"));
        return *name;
    }
    return std::string();
}

}  // namespace locator
