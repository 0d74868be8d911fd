#pragma once
// Builds DNS datagrams for tests, byte by byte, so malformed ones are easy to make.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace scanner::testing {

class Wire {
public:
    Wire& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Wire& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Wire& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    Wire& bytes(std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    Wire& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // "a.b.c." as labels with the terminating zero.
    Wire& name(const std::string& n) {
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos) dot = n.size();
            if (dot > start) u8(static_cast<uint8_t>(dot - start)).text(n.substr(start, dot - start));
            start = dot + 1;
        }
        return u8(0);
    }
    Wire& pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
    Wire& header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
        return u16(0).u16(0x8400).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // Record header after the owner name: type, class, TTL and the data length.
    Wire& rr(uint16_t type, uint16_t length) { return u16(type).u16(0x8001).u32(120).u16(length); }
    size_t size() const { return b.size(); }

    std::vector<uint8_t> b;
};

// A full answer for one instance: PTR, SRV, TXT and A records in one datagram.
inline std::vector<uint8_t> fullAnswer(const std::string& instanceLabel, const std::string& host,
                                       std::initializer_list<uint8_t> ip, uint16_t port,
                                       const std::string& txt = "path=/") {
    const std::string type = "_http._tcp.local.";
    const std::string instance = instanceLabel + "." + type;
    Wire w;
    w.header(0, 4);
    w.name(type).rr(12, static_cast<uint16_t>(instance.size() + 1)).name(instance);
    w.name(instance).rr(33, static_cast<uint16_t>(6 + host.size() + 1)).u16(0).u16(0).u16(port).name(host);
    w.name(instance).rr(16, static_cast<uint16_t>(txt.size() + 1)).u8(static_cast<uint8_t>(txt.size())).text(txt);
    w.name(host).rr(1, 4).bytes(ip);
    return w.b;
}

}  // namespace scanner::testing
