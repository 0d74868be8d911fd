#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mdns/mdns_socket.hpp"

namespace scanner::mdns {

namespace {
std::string errnoText() { return std::strerror(errno); }

sockaddr_in v4(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

void setCommonOptions(int fd) {
    int size = mdnsSocketReadBufferSize;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Link-local multicast DNS is sent with hop limit 255.
    int ttl = 255;
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Our own questions must not come back into our receive buffers: with many
    // instances to follow up they would crowd out the answers. This machine's own
    // services are never devices anyway.
    int loop = 0;
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
}
}  // namespace

struct UdpSocket::State {
    explicit State(int f) : fd(f) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { ::close(fd); }

    const int fd;
    int onlyInterface = 0;  // keep only datagrams that arrived on this interface index
};

UdpSocket::UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&& o) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept = default;
UdpSocket::~UdpSocket() = default;

tdl::Status UdpSocket::sendTo(std::span<const uint8_t> data, uint32_t addr, uint16_t port) {
    sockaddr_in to = v4(addr, port);
    // A socket that is not open fails as the system fails it (EBADF).
    const int fd = state_ ? state_->fd : -1;
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0) return tdl::fail("write udp: " + errnoText());
    return {};
}

struct ReadInterrupt::State {
    State(int r, int w) : read(r), write(w) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        ::close(read);
        ::close(write);
    }

    const int read, write;
};

ReadInterrupt::ReadInterrupt() {
    int fds[2];
    // Without a pipe the reader cannot be woken early: it still ends at its deadline.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) state_ = std::make_unique<State>(fds[0], fds[1]);
}

ReadInterrupt::~ReadInterrupt() = default;

void ReadInterrupt::trigger() {
    if (state_) (void)!::write(state_->write, "x", 1);
}

tdl::Result<std::optional<size_t>> UdpSocket::readUntil(std::span<uint8_t> buffer,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const ReadInterrupt* interrupt) {
    const int fd = state_ ? state_->fd : -1;
    const int wake = interrupt != nullptr && interrupt->state_ ? interrupt->state_->read : -1;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        // A deadline in the far future still fits poll's int of milliseconds.
        int wait = static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000));
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(p, 2, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return tdl::fail("read udp: " + errnoText());
        if (r == 0 || (p[1].revents & POLLIN) != 0) return std::optional<size_t>{};

        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return tdl::fail("read udp: " + errnoText());
        if (state_->onlyInterface != 0) {
            int arrivedOn = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrivedOn = info.ipi_ifindex;
                }
            }
            // The port is shared by every interface's listener: keep ours only.
            if (arrivedOn != 0 && arrivedOn != state_->onlyInterface) continue;
        }
        return std::optional<size_t>{static_cast<size_t>(n)};
    }
}

tdl::Result<UdpSocket> SocketFactory::listenUDP(std::optional<uint32_t> addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tdl::fail("listen udp: " + errnoText());
    UdpSocket s;
    s.state_ = std::make_unique<UdpSocket::State>(fd);
    sockaddr_in local = v4(addr.value_or(INADDR_ANY), 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return tdl::fail("listen udp: " + errnoText());
    }
    setCommonOptions(fd);
    if (addr) {
        // Questions leave through the interface that owns the bound address.
        in_addr ifaddr{htonl(*addr)};
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    }
    return s;
}

tdl::Result<UdpSocket> SocketFactory::listenMulticastUDP(const std::string& interfaceName, int interfaceIndex,
                                                         uint32_t group, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tdl::fail("listen udp: " + errnoText());
    UdpSocket s;
    s.state_ = std::make_unique<UdpSocket::State>(fd);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return tdl::fail("setsockopt SO_REUSEADDR: " + errnoText());
    }
    (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Several listeners share the port, one per interface. Tied to its device, each gets
    // exactly its interface's datagrams, unicast replies included; where the system
    // refuses that, arrival-interface filtering keeps at least the multicast ones apart.
    bool boundToDevice = interfaceIndex != 0 && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                                                           static_cast<socklen_t>(interfaceName.size())) == 0;
    // Bound to the wildcard address so that unicast replies to port 5353 arrive too.
    sockaddr_in local = v4(INADDR_ANY, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return tdl::fail("bind :" + std::to_string(port) + ": " + errnoText());
    }
    setCommonOptions(fd);
    if (interfaceIndex != 0) {
        ip_mreqn req{};
        req.imr_multiaddr.s_addr = htonl(group);
        req.imr_ifindex = interfaceIndex;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
            return tdl::fail("join group " + std::string(inet_ntoa(req.imr_multiaddr)) + ": " + errnoText());
        }
        ip_mreqn out{};
        out.imr_ifindex = interfaceIndex;
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
        if (!boundToDevice) s.state_->onlyInterface = interfaceIndex;
    }
    return s;
}

tdl::Status SocketFactory::joinGroup(UdpSocket& socket, uint32_t group, uint32_t ifaceAddr) {
    ip_mreq req{};
    req.imr_multiaddr.s_addr = htonl(group);
    req.imr_interface.s_addr = htonl(ifaceAddr);
    // Already a member on that interface counts as joined.
    const int fd = socket.state_ ? socket.state_->fd : -1;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0 && errno != EADDRINUSE) {
        return tdl::fail(errnoText());
    }
    return {};
}

tdl::Result<int> interfaceIndexByName(const std::string& name) {
    unsigned idx = if_nametoindex(name.c_str());
    if (idx == 0) return tdl::fail("no such network interface");
    return static_cast<int>(idx);
}

}  // namespace scanner::mdns
