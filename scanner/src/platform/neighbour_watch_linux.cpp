// The neighbour watch on Linux. The kernel announces every change of its neighbour
// table to rtnetlink listeners of RTMGRP_NEIGH, which needs no privilege, so each
// neighbour is seen the moment it resolves, with no polling. The socket subscribes
// before the table is dumped and before the first question goes out, so nothing falls
// between the two. Questions are empty UDP datagrams to the discard port: the kernel
// resolves the neighbour before it can send one, and no device has to answer them.
#include "platform/neighbour_watch_linux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "interfaces/interfaces.hpp"
#include "subnet/subnet.hpp"

namespace scanner::platform {

namespace {

template <typename T>
bool readAt(std::span<const uint8_t> data, size_t offset, T& out) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, data.data() + offset, sizeof(T));
    return true;
}

// The body of one RTM_NEWNEIGH/RTM_DELNEIGH message; false when it does not fit.
bool parseNeighbour(std::span<const uint8_t> body, NeighbourMessage& m, bool& ipv4WithAddress) {
    ndmsg nd{};
    if (!readAt(body, 0, nd)) return false;
    m.ifindex = nd.ndm_ifindex;
    m.state = nd.ndm_state;
    bool haveDst = false;
    for (size_t at = NLMSG_ALIGN(sizeof(ndmsg)); at < body.size();) {
        rtattr attr{};
        if (!readAt(body, at, attr) || attr.rta_len < sizeof(rtattr) || attr.rta_len > body.size() - at) return false;
        const size_t payload = attr.rta_len - RTA_LENGTH(0);
        const size_t data = at + RTA_LENGTH(0);
        if (attr.rta_type == NDA_DST) {
            if (payload != 4) return false;
            uint32_t a;
            std::memcpy(&a, body.data() + data, 4);
            m.addr = ntohl(a);
            haveDst = true;
        } else if (attr.rta_type == NDA_LLADDR && payload == 6) {
            std::array<uint8_t, 6> mac;
            std::memcpy(mac.data(), body.data() + data, 6);
            m.mac = mac;
        }
        at += RTA_ALIGN(attr.rta_len);
    }
    ipv4WithAddress = nd.ndm_family == AF_INET && haveDst;
    return true;
}

std::string macText(const std::array<uint8_t, 6>& mac) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i > 0) out += ':';
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 0x0F];
    }
    return out;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

NetlinkBatch parseNetlinkNeighbours(std::span<const uint8_t> datagram) {
    NetlinkBatch out;
    for (size_t at = 0; at < datagram.size();) {
        nlmsghdr h{};
        if (!readAt(datagram, at, h) || h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size() - at) break;
        auto body = datagram.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN));
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
            out.finished.push_back(h.nlmsg_seq);
        } else if (h.nlmsg_type == RTM_NEWNEIGH || h.nlmsg_type == RTM_DELNEIGH) {
            NeighbourMessage m;
            m.deleted = h.nlmsg_type == RTM_DELNEIGH;
            bool keep = false;
            if (parseNeighbour(body, m, keep) && keep) out.neighbours.push_back(m);
        }
        at += NLMSG_ALIGN(h.nlmsg_len);
    }
    return out;
}

std::optional<NeighbourSighting> sightingFrom(const NeighbourMessage& m, const std::string& device) {
    if (m.deleted) return std::nullopt;
    constexpr uint16_t kResolved = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    NeighbourSighting s;
    s.entry.ip = subnet::formatIPv4(m.addr);
    s.entry.interfaceName = device;
    if ((m.state & kResolved) != 0 && m.mac) {
        s.entry.mac = macText(*m.mac);
        return s;
    }
    if ((m.state & NUD_FAILED) != 0) {
        s.failed = true;
        return s;
    }
    return std::nullopt;
}

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Each socket holds its unsent datagrams against its send buffer while their
// neighbours resolve: with the usual buffer about 256 of them, so a wide range with few
// neighbours needs several sockets to keep up with the rate.
constexpr size_t kMaxSocketsPerInterface = 16;
constexpr uint16_t kDiscardPort = 9;
constexpr size_t kReceiveBuffer = 4 << 20;
constexpr std::chrono::seconds kDumpTimeout{2};

class LinuxNeighbourWatch final : public NeighbourWatch {
public:
    tdl::Status open(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return tdl::fail("wake-up pipe: " + errnoText());
        wakeRead_ = Descriptor(fds[0]);
        wakeWrite_ = Descriptor(fds[1]);

        netlink_ = Descriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        if (netlink_.get() < 0) return tdl::fail("open neighbour notifications: " + errnoText());
        // A burst of answers must not overflow the queue; the kernel caps the size.
        const int size = kReceiveBuffer;
        (void)::setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_NEIGH;
        if (::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return tdl::fail("subscribe to neighbour notifications: " + errnoText());
        }

        for (const auto& iface : interfaces) {
            const std::string device(interfaces::deviceOf(iface.name));
            const unsigned index = ::if_nametoindex(device.c_str());
            if (index == 0) return tdl::fail("interface " + device + ": " + errnoText());
            devices_[static_cast<int>(index)] = device;
            auto source = subnet::parseIPv4(iface.ip);
            if (!source) return tdl::fail("interface " + iface.name + " has no IPv4 address");
            senders_.push_back({*source, {}, 0});
            if (auto r = addSocket(senders_.back()); !r) return r;
        }

        if (auto r = requestDump(); !r) return r;
        const auto deadline = Clock::now() + kDumpTimeout;
        while (dumping_ && Clock::now() < deadline) {
            if (auto r = read(ctx, deadline, pending_); !r) return r;
        }
        return {};
    }

    Asked ask(size_t iface, uint32_t addr) override {
        Sender& s = senders_.at(iface);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscardPort);
        to.sin_addr.s_addr = htonl(addr);
        auto send = [&](const Descriptor& fd) {
            for (;;) {
                if (::sendto(fd.get(), nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                             sizeof to) == 0) {
                    return 0;
                }
                if (errno != EINTR) return errno;
            }
        };
        auto outcome = [](int err) {
            if (err == 0) return Asked::sent;
            if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Asked::busy;
            return Asked::unreachable;  // no on-link route, or refused
        };
        for (size_t tried = 0; tried < s.sockets.size(); ++tried) {
            const int err = send(s.sockets[s.next]);
            // A full send buffer is this socket's; a full device queue is everyone's.
            if (err != EAGAIN && err != EWOULDBLOCK) return outcome(err);
            s.next = (s.next + 1) % s.sockets.size();
        }
        if (s.sockets.size() >= kMaxSocketsPerInterface || !addSocket(s)) return Asked::busy;
        s.next = s.sockets.size() - 1;
        return outcome(send(s.sockets.back()));
    }

    tdl::Result<std::vector<NeighbourSighting>> wait(const tdl::Context& ctx, Clock::time_point until) override {
        std::vector<NeighbourSighting> out;
        out.swap(pending_);
        if (!out.empty()) return out;
        if (auto r = read(ctx, until, out); !r) return tdl::fail(r.error());
        return out;
    }

private:
    struct Sender {
        uint32_t source;
        std::vector<Descriptor> sockets;
        size_t next;  // the socket that took the last question
    };

    tdl::Status addSocket(Sender& s) {
        Descriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return tdl::fail("open question socket: " + errnoText());
        // Only on-link addresses are asked: a question for one behind a router would go
        // to the router and tell nothing of the address.
        const int on = 1;
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(s.source);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return tdl::fail("bind question socket to " + subnet::formatIPv4(s.source) + ": " + errnoText());
        }
        s.sockets.push_back(std::move(fd));
        return {};
    }

    tdl::Status requestDump() {
        struct {
            nlmsghdr h;
            ndmsg nd;
        } req{};
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
        req.h.nlmsg_type = RTM_GETNEIGH;
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.h.nlmsg_seq = ++seq_;
        req.nd.ndm_family = AF_INET;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(netlink_.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
            0) {
            return tdl::fail("read neighbour table: " + errnoText());
        }
        dumping_ = true;
        return {};
    }

    // Reads until something was seen, the dump ended, the deadline passed or ctx was
    // cancelled.
    tdl::Status read(const tdl::Context& ctx, Clock::time_point until, std::vector<NeighbourSighting>& out) {
        std::stop_callback onCancel(ctx.token(), [this] { (void)!::write(wakeWrite_.get(), "x", 1); });
        const size_t had = out.size();
        const bool dumping = dumping_;
        for (;;) {
            if (ctx.cancelled()) return ctx.err();
            if (auto r = drain(out); !r) return r;
            if (out.size() > had || (dumping && !dumping_)) return {};
            auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return {};
            // Nanoseconds: at high rates a question is due every fraction of a millisecond.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            pollfd p[2] = {{netlink_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
            if (::ppoll(p, 2, &ts, nullptr) < 0 && errno != EINTR) {
                return tdl::fail("wait for neighbour notifications: " + errnoText());
            }
            if ((p[1].revents & POLLIN) != 0) {
                // Written only once the stop was requested, which the next round sees.
                char wake[64];
                while (::read(wakeRead_.get(), wake, sizeof wake) > 0) {
                }
            }
        }
    }

    // Reads every datagram waiting on the socket.
    tdl::Status drain(std::vector<NeighbourSighting>& out) {
        for (;;) {
            iovec iov{buffer_.data(), buffer_.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(netlink_.get(), &msg, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == ENOBUFS) {
                // Notifications were lost: the table as it is now stands in for them.
                if (!dumping_) {
                    if (auto r = requestDump(); !r) return r;
                }
                continue;
            }
            if (n < 0) return tdl::fail("read neighbour notifications: " + errnoText());
            if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
            auto batch = parseNetlinkNeighbours({reinterpret_cast<const uint8_t*>(buffer_.data()), size_t(n)});
            for (const auto& m : batch.neighbours) {
                auto device = devices_.find(m.ifindex);
                if (device == devices_.end()) continue;
                if (auto s = sightingFrom(m, device->second)) out.push_back(std::move(*s));
            }
            for (uint32_t seq : batch.finished) {
                if (seq == seq_) dumping_ = false;
            }
        }
        return {};
    }

    Descriptor netlink_, wakeRead_, wakeWrite_;
    std::unordered_map<int, std::string> devices_;  // selected devices by index
    std::vector<Sender> senders_;                   // by position in the interface list
    std::vector<NeighbourSighting> pending_;        // what the first dump showed
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    uint32_t seq_ = 0;
    bool dumping_ = false;
};

}  // namespace

}  // namespace scanner::platform

namespace scanner {

tdl::Result<std::unique_ptr<NeighbourWatch>> openNeighbourWatch(const tdl::Context& ctx,
                                                                const std::vector<InterfaceInfo>& interfaces) {
    auto watch = std::make_unique<platform::LinuxNeighbourWatch>();
    if (auto r = watch->open(ctx, interfaces); !r) return tdl::fail(r.error());
    return std::unique_ptr<NeighbourWatch>(std::move(watch));
}

}  // namespace scanner
