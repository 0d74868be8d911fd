// The multicast DNS sockets with Winsock. Interfaces are chosen by address: joining or
// choosing them by index fails under wine and is equally valid on Windows. Waits use
// socket events, so a reader waits for its datagram, its interrupt or its deadline only.
#include "platform/mdns_socket_windows.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "mdns/mdns_socket.hpp"
#include "platform/interfaces_windows.hpp"
#include "platform/winsock_windows.hpp"
#include "subnet/subnet.hpp"
#include "tdl/platform/windows_text.hpp"

namespace scanner::mdns {

namespace {
using platform::socketError;
using platform::winsockReady;

sockaddr_in v4(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

template <typename T>
int setOption(SOCKET s, int level, int name, const T& value) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Each receive costs far more here than on Linux (a kernel transition through the
// socket driver on Windows, a round trip to the server under wine), so a burst of
// answers needs more room to wait in: with the Linux size, under wine, a flood of 600
// datagrams lost up to a quarter of them.
constexpr int kReadBufferSize = 8 * mdnsSocketReadBufferSize;

void setCommonOptions(SOCKET s) {
    const int size = kReadBufferSize;
    (void)setOption(s, SOL_SOCKET, SO_RCVBUF, size);
    // Link-local multicast DNS is sent with hop limit 255.
    const DWORD ttl = 255;
    (void)setOption(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
    // Our own questions must not come back into our receive buffers: with many
    // instances to follow up they would crowd out the answers. On Windows this option
    // acts on the receiving socket, which is every socket here.
    const DWORD loop = 0;
    (void)setOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, loop);
    // A question that met a closed port would otherwise fail the next read.
    BOOL report = FALSE;
    DWORD unused = 0;
    (void)WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
}

// The outgoing interface for multicast, by its address.
void sendFrom(SOCKET s, uint32_t ifaceAddr) {
    in_addr a{};
    a.s_addr = htonl(ifaceAddr);
    (void)setOption(s, IPPROTO_IP, IP_MULTICAST_IF, a);
}

tdl::Status join(SOCKET s, uint32_t group, uint32_t ifaceAddr) {
    ip_mreq req{};
    req.imr_multiaddr.s_addr = htonl(group);
    req.imr_interface.s_addr = htonl(ifaceAddr);
    // Already a member on that interface counts as joined.
    if (setOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, req) != 0 && WSAGetLastError() != WSAEADDRINUSE) {
        return tdl::fail(socketError());
    }
    return {};
}
}  // namespace

int arrivalInterface(const WSAMSG& msg) {
    int arrivedOn = 0;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
            IN_PKTINFO info{};
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            arrivedOn = static_cast<int>(info.ipi_ifindex);
        }
    }
    return arrivedOn;
}

namespace {
// A socket that signals its event when a datagram arrives (which also makes it
// non-blocking) and reads through WSARecvMsg, the only read that reports the arrival
// interface.
struct EventSocket {
    EventSocket(SOCKET s, WSAEVENT e) : socket(s), readable(e) {}
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;
    ~EventSocket() {
        closesocket(socket);
        WSACloseEvent(readable);
    }

    const SOCKET socket;
    const WSAEVENT readable;  // set when a datagram may be waiting
    LPFN_WSARECVMSG recvMsg = nullptr;
};

tdl::Result<std::unique_ptr<EventSocket>> openSocket() {
    if (auto r = winsockReady(); !r) return tdl::fail(r.error());
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return tdl::fail(socketError());
    WSAEVENT e = WSACreateEvent();
    if (e == WSA_INVALID_EVENT) {
        const std::string err = tdl::platform::systemMessage(GetLastError());
        closesocket(s);
        return tdl::fail(err);
    }
    auto opened = std::make_unique<EventSocket>(s, e);
    if (WSAEventSelect(s, e, FD_READ) != 0) return tdl::fail(socketError());
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &opened->recvMsg, sizeof opened->recvMsg, &got,
                 nullptr, nullptr) != 0) {
        return tdl::fail(socketError());
    }
    return opened;
}
}  // namespace

struct UdpSocket::State {
    explicit State(std::unique_ptr<EventSocket> s) : udp(std::move(s)) {}

    const std::unique_ptr<EventSocket> udp;
    int onlyInterface = 0;  // keep only datagrams that arrived on this interface index
};

UdpSocket::UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&& o) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept = default;
UdpSocket::~UdpSocket() = default;

tdl::Status UdpSocket::sendTo(std::span<const uint8_t> data, uint32_t addr, uint16_t port) {
    if (!state_) return tdl::fail("write udp: socket not open");
    sockaddr_in to = v4(addr, port);
    const int n = ::sendto(state_->udp->socket, reinterpret_cast<const char*>(data.data()),
                           static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n == SOCKET_ERROR) return tdl::fail("write udp: " + socketError());
    return {};
}

struct ReadInterrupt::State {
    explicit State(HANDLE e) : event(e) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { CloseHandle(event); }

    const HANDLE event;  // manual reset: once set it stays set
    // Set with the event: a reader looks at it between datagrams without a system call
    // (under wine, each wait or reset is a round trip to its server).
    std::atomic<bool> triggered = false;
};

ReadInterrupt::ReadInterrupt() {
    // Without an event the reader cannot be woken early: it still ends at its deadline.
    if (HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr)) state_ = std::make_unique<State>(e);
}

ReadInterrupt::~ReadInterrupt() = default;

void ReadInterrupt::trigger() {
    if (!state_) return;
    state_->triggered = true;
    SetEvent(state_->event);
}

tdl::Result<std::optional<size_t>> UdpSocket::readUntil(std::span<uint8_t> buffer,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const ReadInterrupt* interrupt) {
    if (!state_) return tdl::fail("read udp: socket not open");
    HANDLE events[2] = {state_->udp->readable, nullptr};
    DWORD count = 1;
    if (interrupt != nullptr && interrupt->state_) events[count++] = interrupt->state_->event;
    const bool interruptible = count == 2;
    // The readable event is cleared only once the socket has run dry, and a read follows
    // the clearing, so a datagram that arrives in between still sets it or is read.
    bool cleared = false;
    for (;;) {
        if (interruptible && interrupt->state_->triggered) return std::optional<size_t>{};
        alignas(WSACMSGHDR) char control[kPacketInfoSpace];
        WSABUF data{static_cast<ULONG>(std::min<size_t>(buffer.size(), ULONG_MAX)),
                    reinterpret_cast<char*>(buffer.data())};
        WSAMSG msg{};
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control = {sizeof control, control};
        DWORD n = 0;
        if (state_->udp->recvMsg(state_->udp->socket, &msg, &n, nullptr, nullptr) == 0) {
            cleared = false;
            // The port is shared by every interface's listener: keep ours only.
            const int arrivedOn = state_->onlyInterface != 0 ? arrivalInterface(msg) : 0;
            if (arrivedOn != 0 && arrivedOn != state_->onlyInterface) continue;
            return std::optional<size_t>{static_cast<size_t>(n)};
        }
        const int err = WSAGetLastError();
        // A closed port's answer to an earlier send, or a datagram larger than any mDNS
        // message: neither is ours to read.
        if (err == WSAECONNRESET || err == WSAEMSGSIZE) continue;
        if (err != WSAEWOULDBLOCK) return tdl::fail("read udp: " + socketError());
        if (!cleared) {
            WSAResetEvent(state_->udp->readable);
            cleared = true;
            continue;
        }

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<size_t>{};
        // A deadline in the far future is waited for a day at a time.
        const DWORD wait = static_cast<DWORD>(std::min<long long>(left.count(), 24LL * 3600 * 1000));
        const DWORD r = WaitForMultipleObjects(count, events, FALSE, wait);
        if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0 + 1) return std::optional<size_t>{};
        if (r == WAIT_FAILED) return tdl::fail("read udp: " + tdl::platform::systemMessage(GetLastError()));
        cleared = false;
    }
}

tdl::Result<UdpSocket> SocketFactory::listenUDP(std::optional<uint32_t> addr) {
    auto state = openSocket();
    if (!state) return tdl::fail("listen udp: " + state.error().message());
    UdpSocket s;
    s.state_ = std::make_unique<UdpSocket::State>(std::move(*state));
    sockaddr_in local = v4(addr.value_or(INADDR_ANY), 0);
    if (::bind(s.state_->udp->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return tdl::fail("listen udp: " + socketError());
    }
    setCommonOptions(s.state_->udp->socket);
    // Questions leave through the interface that owns the bound address.
    if (addr) sendFrom(s.state_->udp->socket, *addr);
    return s;
}

tdl::Result<UdpSocket> SocketFactory::listenMulticastUDP(const std::string& interfaceName, int interfaceIndex,
                                                         uint32_t group, uint16_t port) {
    // Windows has no way to tie a socket to a device: the interface's address does it.
    std::optional<uint32_t> ifaceAddr;
    if (interfaceIndex != 0) {
        auto adapters = platform::readAdapters(platform::adapterApi());
        if (!adapters) return tdl::fail(adapters.error());
        auto adapter = platform::findAdapter(adapters->first(), interfaceName);
        if (!adapter || !adapter->address) return tdl::fail("no IPv4 address on interface " + interfaceName);
        ifaceAddr = adapter->address;
    }
    auto state = openSocket();
    if (!state) return tdl::fail("listen udp: " + state.error().message());
    UdpSocket s;
    s.state_ = std::make_unique<UdpSocket::State>(std::move(*state));
    const SOCKET fd = s.state_->udp->socket;
    const BOOL on = TRUE;
    if (setOption(fd, SOL_SOCKET, SO_REUSEADDR, on) != 0) {
        return tdl::fail("setsockopt SO_REUSEADDR: " + socketError());
    }
    const DWORD pktinfo = 1;
    (void)setOption(fd, IPPROTO_IP, IP_PKTINFO, pktinfo);
    // Bound to the wildcard address so that unicast replies to port 5353 arrive too.
    sockaddr_in local = v4(INADDR_ANY, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return tdl::fail("bind :" + std::to_string(port) + ": " + socketError());
    }
    setCommonOptions(fd);
    if (ifaceAddr) {
        if (auto r = join(fd, group, *ifaceAddr); !r) {
            return tdl::fail("join group " + subnet::formatIPv4(group) + ": " + r.error().message());
        }
        sendFrom(fd, *ifaceAddr);
        // Every listener on the port hears every interface's multicast: keep this one's.
        s.state_->onlyInterface = interfaceIndex;
    }
    return s;
}

tdl::Status SocketFactory::joinGroup(UdpSocket& socket, uint32_t group, uint32_t ifaceAddr) {
    if (!socket.state_) return tdl::fail("socket not open");
    return join(socket.state_->udp->socket, group, ifaceAddr);
}

tdl::Result<int> interfaceIndexByName(const std::string& name) {
    auto adapters = platform::readAdapters(platform::adapterApi());
    if (!adapters) return tdl::fail(adapters.error());
    auto adapter = platform::findAdapter(adapters->first(), name);
    if (!adapter) return tdl::fail("no such network interface");
    return adapter->index;
}

}  // namespace scanner::mdns
