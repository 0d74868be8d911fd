// libFuzzer target for the multicast-DNS receive path: the DNS record codec and the
// per-session state that turns datagrams into services.
//
// Input layout: a sequence of datagrams, each a big-endian 16-bit length followed by
// that many bytes (the last one may be cut short by the end of the input). All of them
// go into ONE PacketServiceSet, so state spread over several datagrams (PTR in one, SRV
// in the next, A later) is explored too.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mdns/dns_codec.hpp"
#include "mdns/packet_services.hpp"
#include "models/models.hpp"
#include "tdl/json.hpp"

using namespace scanner;
using namespace scanner::mdns;

namespace {

// More datagrams than this add nothing but run time per input.
constexpr size_t kMaxDatagrams = 64;

void checkName(Bytes packet, const tdl::Result<std::pair<std::string, size_t>>& n) {
    if (!n) return;
    // The resume offset lies inside the datagram, at most just behind it.
    FUZZ_CHECK(n->second <= packet.size());
    // Every label costs its length byte, which becomes the dot: text length == octets.
    FUZZ_CHECK(n->first.size() <= kMaxDNSNameOctets);
    FUZZ_CHECK(!n->first.empty());
}

void exerciseCodec(Bytes packet) {
    // Names at the places a real datagram holds them, and at the edges.
    for (size_t off : {size_t{0}, size_t{12}, packet.size() / 2, packet.size() - 1, packet.size()}) {
        checkName(packet, readDNSName(packet, off));
    }
    (void)parseTXTRecord(packet);

    auto records = parseDNSRecords(packet);
    if (!records) return;
    size_t previousEnd = 12;
    for (const auto& r : *records) {
        // Records are views into the datagram at the recorded offset, one after another:
        // no data length overruns the datagram or reaches into the next record, whose
        // owner name and header (at least 11 bytes) lie between them.
        FUZZ_CHECK(r.dataOffset >= previousEnd + 11);
        FUZZ_CHECK(r.dataOffset <= packet.size());
        FUZZ_CHECK(r.data.size() <= packet.size() - r.dataOffset);
        FUZZ_CHECK(r.data.data() == packet.data() + r.dataOffset);
        FUZZ_CHECK(r.name.size() <= kMaxDNSNameOctets);
        size_t dataEnd = r.dataOffset + r.data.size();
        previousEnd = dataEnd;

        std::string a = dnsRecordA(r.data);
        FUZZ_CHECK(a.empty() == (r.data.size() != 4));
        std::string aaaa = dnsRecordAAAA(r.data);
        FUZZ_CHECK(aaaa.empty() == (r.data.size() != 16));

        // A name in the data decodes exactly when read in the whole datagram from the same
        // place it ends where the data ends: never from the next record's bytes (a PTR
        // without data once took the next owner name for its target), never with bytes
        // left over. Pointers may still lead back anywhere, so the names agree.
        auto name = dnsRecordName(packet, r);
        auto whole = readDNSName(packet, r.dataOffset);
        FUZZ_CHECK(name.has_value() == (whole && whole->second == dataEnd));
        if (name) FUZZ_CHECK(*name == whole->first);

        auto srv = dnsRecordSRV(packet, r);
        if (r.data.size() >= 6) whole = readDNSName(packet, r.dataOffset + 6);
        FUZZ_CHECK(srv.has_value() == (r.data.size() >= 6 && whole && whole->second == dataEnd));
        if (srv) {
            FUZZ_CHECK(srv->first == whole->first);
            FUZZ_CHECK(srv->second == (r.data[4] << 8 | r.data[5]));
        }

        // TXT strings fill the data exactly, or the record is bad.
        auto strings = dnsTXTStrings(r.data);
        if (strings) {
            size_t used = 0;
            for (auto text : *strings) used += 1 + text.size();
            FUZZ_CHECK(used == r.data.size());
        }
        auto txt = parseTXTRecord(r.data);
        FUZZ_CHECK(txt.has_value() == strings.has_value());
        if (txt && *txt) {
            FUZZ_CHECK(!(*txt)->empty());
            for (const auto& [k, v] : **txt) FUZZ_CHECK(!k.empty());
        }
    }
}

// Follow-up questions must be well-formed one-question queries.
void checkQueries(const std::vector<std::vector<uint8_t>>& queries) {
    for (const auto& q : queries) {
        Bytes b(q.data(), q.size());
        auto parsed = parseDNSRecords(b);
        FUZZ_CHECK(parsed && parsed->empty());
        auto n = readDNSName(b, 12);
        FUZZ_CHECK(n && n->second + 4 == q.size());
    }
}

void checkServices(const std::vector<Service>& list) {
    for (const auto& s : list) {
        FUZZ_CHECK(!s.Host.empty());
        FUZZ_CHECK(!s.IP.empty());
        FUZZ_CHECK(s.Port >= 0 && s.Port <= 0xFFFF);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each datagram gets its own exact-size heap copy, so a read past its end is an
    // ASan report instead of a silent read of the next datagram's bytes.
    std::vector<std::vector<uint8_t>> datagrams;
    size_t pos = 0;
    while (size - pos >= 2 && datagrams.size() < kMaxDatagrams) {
        size_t length = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        length = std::min(length, size - pos);
        datagrams.emplace_back(data + pos, data + pos + length);
        pos += length;
    }

    PacketServiceSet set("_http._tcp.local.", "_http._tcp", "local.");
    set.interfaceName = "eth0";
    set.interfaceIP = "192.0.2.10";
    set.interfaceIndex = 2;
    set.timeoutMS = 1000;
    // The browser serialises every event; names carry arbitrary bytes, so the JSON
    // writer (invalid UTF-8 replaced) and the reader must agree on every one of them.
    set.diagnostic = [](const ServiceDiscoveryDiagnosticEvent& e) -> tdl::Status {
        std::string text = tdl::dumpCompact(toJson(e));
        auto back = tdl::parseJson(text);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(back->is_object());
        return {};
    };

    // A fake clock: 200 ms per datagram straddles the 350 ms retry window.
    SteadyTime now = SteadyTime{} + std::chrono::hours(1);
    for (const auto& d : datagrams) {
        Bytes packet(d.data(), d.size());
        exerciseCodec(packet);
        checkServices(set.addPacket(packet));
        now += std::chrono::milliseconds(200);
        checkQueries(set.pendingQueriesAt(now));
        FUZZ_CHECK(set.instanceCount() <= kMaxSessionInstances);
    }
    set.emitPendingResolutionFailures();
    checkServices(set.services());

    // The whole input as one datagram too, for inputs that are not length-prefixed.
    std::vector<uint8_t> whole(data, data + size);
    Bytes all(whole.data(), whole.size());
    exerciseCodec(all);
    return 0;
}
