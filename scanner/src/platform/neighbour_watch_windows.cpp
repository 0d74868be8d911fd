// The neighbour watch on Windows. The table is read with GetIpNetTable2 on a thread of
// its own, every 200 ms while the run lasts: Windows announces neighbour changes only to
// kernel-mode callers, NotifyIpInterfaceChange tells of interfaces and not neighbours,
// GetIpNetEntry2 crashes the program under wine, and ResolveIpNetEntry2 and SendARP
// wait for each answer. One read costs about 100 ms under wine with 250 rows, so reads
// never overlap and never come faster than they take. Questions are empty UDP
// datagrams to the discard port from non-blocking Winsock sockets: the system resolves
// the neighbour before it can send one, and no device has to answer them.
#include "platform/neighbour_watch_windows.hpp"

#include <winsock2.h>
// The extension headers need the Winsock types first.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/arp_table_windows.hpp"
#include "platform/winsock_windows.hpp"
#include "subnet/subnet.hpp"
#include "tdl/platform/windows_text.hpp"

namespace scanner::platform {

namespace {
bool allZero(const MIB_IPNET_ROW2& row) {
    for (ULONG i = 0; i < row.PhysicalAddressLength && i < sizeof row.PhysicalAddress; ++i) {
        if (row.PhysicalAddress[i] != 0) return false;
    }
    return true;
}

// A row saying the neighbour did not answer. Windows marks it unreachable; wine shows
// a question in progress and one given up alike, as a stale row with no address, which
// is why a failure counts only kWindowsGiveUp after the question.
bool unanswered(const MIB_IPNET_ROW2& row) {
    if (row.State == NlnsIncomplete) return false;  // Windows is still asking
    return row.State == NlnsUnreachable || row.IsUnreachable || allZero(row);
}
}  // namespace

std::vector<NeighbourSighting> sightingsFromRows(const MIB_IPNET_TABLE2& table,
                                                 const std::function<std::string(NET_IFINDEX)>& interfaceName,
                                                 std::unordered_map<uint32_t, NeighbourClock::time_point>& asked,
                                                 NeighbourClock::time_point readAt) {
    std::vector<NeighbourSighting> out;
    for (ULONG i = 0; i < table.NumEntries; ++i) {
        const MIB_IPNET_ROW2& row = table.Table[i];
        if (row.Address.si_family != AF_INET) continue;
        std::string name = interfaceName(row.InterfaceIndex);
        if (name.empty()) continue;
        const uint32_t ip = ntohl(row.Address.Ipv4.sin_addr.s_addr);
        NeighbourSighting s;
        s.entry.ip = subnet::formatIPv4(ip);
        s.entry.interfaceName = std::move(name);
        std::string mac = tdl::platform::resolvedRowMAC(row);
        if (!mac.empty() && unicastMac(row.PhysicalAddress)) {
            s.entry.mac = std::move(mac);
            asked.erase(ip);
            out.push_back(std::move(s));
            continue;
        }
        auto it = asked.find(ip);
        if (it == asked.end() || !unanswered(row) || readAt - it->second < kWindowsGiveUp) continue;
        asked.erase(it);
        s.failed = true;
        out.push_back(std::move(s));
    }
    return out;
}

NeighbourClock::time_point nextPollAt(NeighbourClock::time_point started, NeighbourClock::time_point ended) {
    return std::max(started + kWindowsPollEvery, ended + (ended - started));
}

namespace {

class Socket {
public:
    explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
    Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Socket() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    SOCKET get() const { return s_; }

private:
    SOCKET s_;
};

// Each socket holds its unsent datagrams while their neighbours resolve; a wide range
// with few neighbours needs several to keep up with the rate.
constexpr size_t kMaxSocketsPerInterface = 16;
constexpr uint16_t kDiscardPort = 9;

class WindowsNeighbourWatch final : public NeighbourWatch {
public:
    ~WindowsNeighbourWatch() override {
        if (poller_.joinable()) {
            poller_.request_stop();
            poller_.join();
        }
    }

    tdl::Status open(const std::vector<InterfaceInfo>& interfaces) {
        if (auto r = winsockReady(); !r) return r;
        for (const auto& iface : interfaces) {
            auto source = subnet::parseIPv4(iface.ip);
            if (!source) return tdl::fail("interface " + iface.name + " has no IPv4 address");
            senders_.push_back({*source, {}, 0});
            if (auto r = addSocket(senders_.back()); !r) return r;
        }
        // The names of our adapters alone: rows of other adapters are left out.
        auto all = adapterNames();
        std::vector<std::string> ours;
        for (const auto& iface : interfaces) ours.push_back(iface.name);
        names_ = [all, ours](NET_IFINDEX index) {
            std::string name = all(index);
            return std::find(ours.begin(), ours.end(), name) != ours.end() ? name : std::string();
        };
        // The table as it is before the first question, so known neighbours come first.
        const auto started = now();
        if (auto r = poll(); !r) return r;
        poller_ = std::jthread([this, first = nextPollAt(started, now())](std::stop_token stop) { run(stop, first); });
        return {};
    }

    Asked ask(size_t iface, uint32_t addr) override {
        Sender& s = senders_.at(iface);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscardPort);
        to.sin_addr.s_addr = htonl(addr);
        static const char kEmpty[1] = {};
        auto send = [&](const Socket& sock) {
            if (sendto(sock.get(), kEmpty, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return 0;
            return WSAGetLastError();
        };
        auto outcome = [&](int err) {
            if (err == 0) {
                std::lock_guard lock(mu_);
                asked_[addr] = now();
                return Asked::sent;
            }
            if (err == WSAEWOULDBLOCK || err == WSAENOBUFS) return Asked::busy;
            return Asked::unreachable;  // no route, or refused
        };
        for (size_t tried = 0; tried < s.sockets.size(); ++tried) {
            const int err = send(s.sockets[s.next]);
            if (err != WSAEWOULDBLOCK) return outcome(err);
            s.next = (s.next + 1) % s.sockets.size();
        }
        if (s.sockets.size() >= kMaxSocketsPerInterface || !addSocket(s)) return Asked::busy;
        s.next = s.sockets.size() - 1;
        return outcome(send(s.sockets.back()));
    }

    tdl::Result<std::vector<NeighbourSighting>> wait(const tdl::Context& ctx, Clock::time_point until) override {
        std::unique_lock lock(mu_);
        auto token = ctx.token();
        changed_.wait_until(lock, token, until, [&] { return !seen_.empty() || failure_.has_value(); });
        if (ctx.cancelled()) return tdl::fail(ctx.err().error());
        if (failure_) return tdl::fail(*failure_);
        std::vector<NeighbourSighting> out;
        out.swap(seen_);
        return out;
    }

private:
    struct Sender {
        uint32_t source;
        std::vector<Socket> sockets;
        size_t next;  // the socket that took the last question
    };

    tdl::Status addSocket(Sender& s) {
        Socket sock(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        if (sock.get() == INVALID_SOCKET) return tdl::fail("open question socket: " + socketError());
        u_long nonBlocking = 1;
        if (ioctlsocket(sock.get(), FIONBIO, &nonBlocking) != 0) {
            return tdl::fail("open question socket: " + socketError());
        }
        // A port-unreachable answer to a question must not turn into an error of the
        // socket's next call.
        BOOL report = FALSE;
        DWORD bytes = 0;
        (void)WSAIoctl(sock.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(s.source);
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return tdl::fail("bind question socket to " + subnet::formatIPv4(s.source) + ": " + socketError());
        }
        s.sockets.push_back(std::move(sock));
        return {};
    }

    // One read of the table; what it shows is queued for wait().
    tdl::Status poll() {
        const auto& api = neighbourApi();
        const auto readAt = now();
        MIB_IPNET_TABLE2* table = nullptr;
        const NETIO_STATUS rc = api.getIpNetTable2(AF_INET, &table);
        if (rc == ERROR_NOT_FOUND || rc == ERROR_NO_DATA) return {};
        if (rc != NO_ERROR) {
            tdl::Error err("read neighbour table: " + tdl::platform::systemMessage(rc));
            std::lock_guard lock(mu_);
            failure_ = err;
            changed_.notify_all();
            return tdl::fail(err);
        }
        if (table == nullptr) return {};
        {
            std::lock_guard lock(mu_);
            auto found = sightingsFromRows(*table, names_, asked_, readAt);
            seen_.insert(seen_.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
        api.freeMibTable(table);
        changed_.notify_all();
        return {};
    }

    void run(std::stop_token stop, Clock::time_point next) {
        std::mutex sleepMu;
        std::condition_variable_any sleep;
        for (;;) {
            {
                std::unique_lock lock(sleepMu);
                if (sleep.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
            }
            const auto started = now();
            if (!poll()) return;
            next = nextPollAt(started, now());
        }
    }

    std::vector<Sender> senders_;  // by position in the interface list
    std::function<std::string(NET_IFINDEX)> names_;

    std::mutex mu_;
    std::condition_variable_any changed_;
    std::vector<NeighbourSighting> seen_;                    // since the last wait()
    std::unordered_map<uint32_t, Clock::time_point> asked_;  // questions without an outcome yet
    std::optional<tdl::Error> failure_;
    std::jthread poller_;  // last: it stops before what it uses goes
};

}  // namespace

}  // namespace scanner::platform

namespace scanner {

tdl::Result<std::unique_ptr<NeighbourWatch>> openNeighbourWatch(const tdl::Context&,
                                                                const std::vector<InterfaceInfo>& interfaces) {
    auto watch = std::make_unique<platform::WindowsNeighbourWatch>();
    if (auto r = watch->open(interfaces); !r) return tdl::fail(r.error());
    return std::unique_ptr<NeighbourWatch>(std::move(watch));
}

}  // namespace scanner
