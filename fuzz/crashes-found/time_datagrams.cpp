// Times PacketServiceSet::addPacket per datagram of a fuzz input, outside the sanitizers,
// to tell a slow path from sanitizer overhead. Build (from the repository root):
//   g++ -std=c++23 -O2 -Iscanner/src -Icommon fuzz/crashes-found/time_datagrams.cpp
//     scanner/src/mdns/dns_codec.cpp scanner/src/mdns/packet_services.cpp
//     scanner/src/models/models.cpp common/tdl/{dns_reader,error,ip_text,strings,time,json}.cpp -o /tmp/time_datagrams
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "mdns/packet_services.hpp"

using namespace scanner::mdns;
using Clock = std::chrono::steady_clock;

static double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
    PacketServiceSet set("_http._tcp.local.", "_http._tcp", "local.");
    size_t pos = 0, small = 0;
    double smallMs = 0;
    while (data.size() - pos >= 2) {
        size_t length = std::min<size_t>(data[pos] << 8 | data[pos + 1], data.size() - pos - 2);
        Bytes packet(data.data() + pos + 2, length);
        pos += 2 + length;
        auto t0 = Clock::now();
        auto ready = set.addPacket(packet);
        double ms = msSince(t0);
        if (length <= 64) {
            smallMs += ms;
            ++small;
            continue;
        }
        auto records = parseDNSRecords(packet);
        std::printf("%zu-byte datagram, %zu records: addPacket %.2f ms, %zu services, %zu instances\n", length,
                    records ? records->size() : 0, ms, ready.size(), set.instanceCount());
    }
    if (small > 0) std::printf("%zu datagrams of <= 64 bytes: %.3f ms each\n", small, smallMs / small);
    auto t0 = Clock::now();
    auto queries = set.pendingQueriesAt(Clock::now());
    std::printf("pendingQueriesAt: %zu questions in %.2f ms\n", queries.size(), msSince(t0));
}
