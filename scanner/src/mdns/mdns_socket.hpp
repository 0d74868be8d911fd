#pragma once
// UDP sockets of the multicast browser. One small class per platform file; the browse
// logic sees only these operations.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tdl/error.hpp"

namespace scanner::mdns {

inline constexpr int mdnsSocketReadBufferSize = 524288;
inline constexpr uint32_t kMDNSGroup = 0xE00000FBu;  // 224.0.0.251
inline constexpr uint16_t kMDNSPort = 5353;

// Wakes a reader waiting in UdpSocket::readUntil from another thread, so a reader can
// wait for its datagrams alone instead of waking every few milliseconds to look for a
// stop. Once triggered it stays triggered.
class ReadInterrupt {
public:
    ReadInterrupt();
    ReadInterrupt(const ReadInterrupt&) = delete;
    ReadInterrupt& operator=(const ReadInterrupt&) = delete;
    ~ReadInterrupt();
    void trigger();

private:
    friend class UdpSocket;
    struct State;  // the platform's wake-up handles
    std::unique_ptr<State> state_;
};

class UdpSocket {
public:
    UdpSocket();  // not open
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    ~UdpSocket();

    bool valid() const { return state_ != nullptr; }

    // Sends one datagram; errors are returned but browsing ignores them.
    tdl::Status sendTo(std::span<const uint8_t> data, uint32_t addr, uint16_t port);

    // Reads one datagram, waiting until deadline at most. nullopt: the deadline passed,
    // or interrupt (when given) was triggered.
    tdl::Result<std::optional<size_t>> readUntil(std::span<uint8_t> buffer,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const ReadInterrupt* interrupt = nullptr);

private:
    friend struct SocketFactory;
    struct State;  // the platform's socket; none when not open
    std::unique_ptr<State> state_;
};

// How sockets are opened; tests replace entries to reach failure paths.
struct SocketFactory {
    // Query socket bound to addr (any address when absent), system-chosen port.
    static tdl::Result<UdpSocket> listenUDP(std::optional<uint32_t> addr);
    // Group listener on the port with address reuse. With an interface it joins the
    // group there and receives only that interface's datagrams; with index 0 it joins
    // nothing (the caller adds memberships).
    static tdl::Result<UdpSocket> listenMulticastUDP(const std::string& interfaceName, int interfaceIndex,
                                                     uint32_t group, uint16_t port);
    // Adds one IPv4 group membership on the interface with address ifaceAddr.
    static tdl::Status joinGroup(UdpSocket& socket, uint32_t group, uint32_t ifaceAddr);
};

// The operating system's interface index for a name.
tdl::Result<int> interfaceIndexByName(const std::string& name);

}  // namespace scanner::mdns
