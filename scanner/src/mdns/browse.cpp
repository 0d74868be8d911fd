/*
 * Finds DNS-SD services, over multicast on the local links or through the system's resolver in a
 * named domain, and reports each one to a callback as well as in the outcome. A multicast browse
 * sends its question, lets one reader thread per socket queue the replies, and feeds them to a
 * packet state that yields services and further questions. It runs either as one session per
 * interface, merged under shared locks, or as one session for all interfaces. A unicast browse
 * asks for SRV records at the type name first, then follows PTR records to instances, skipping
 * endpoints already reported. Wide-area browsing collects domains and browses them in turn under
 * one shared deadline.
 */
#include "mdns/browse.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "subnet/subnet.hpp"
#include "tdl/strings.hpp"
#include "tdl/time.hpp"

namespace scanner::mdns {

namespace {
using Clock = std::chrono::steady_clock;

// Empties a socket on a thread of its own into a bounded queue. Answers come in bursts
// while the browse loop is busy (sending follow-up questions, writing events); the
// kernel's buffer alone would overflow and lose them.
class DatagramPump {
public:
    // Counts datagram bytes per pump, so a session with two sockets can hold up to twice this.
    static constexpr size_t kMaxQueuedBytes = 16 << 20;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
    static constexpr size_t kMaxDatagram = 65536;

    explicit DatagramPump(UdpSocket& socket) : socket_(socket), thread_([this](std::stop_token st) { run(st); }) {}
    ~DatagramPump() { stopReading(); }

    // Stops reading; what was already received stays queued for readUntil.
    void stop() {
        // The reader is joined before stopped_ is set. By then the queue has its final content, so
        // readUntil can take "stopped and empty" to mean the end. The thread that calls this is
        // also the one that reads, so nobody waits on cv_ at this point.
        stopReading();
        std::lock_guard lock(mu_);
        stopped_ = true;
    }

    // The next datagram, waiting until deadline at most; nullopt when the deadline passed
    // or the pump was stopped with nothing left.
    tdl::Result<std::optional<std::vector<uint8_t>>> readUntil(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || error_ || stopped_; });
        // The queue is looked at before the error and the stop, so datagrams received ahead of a
        // read failure are still handed out. A queued datagram is also returned when the deadline
        // has already passed, which makes a deadline of "now" a read without waiting.
        if (!queue_.empty()) {
            std::vector<uint8_t> d = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= d.size();
            return std::optional<std::vector<uint8_t>>(std::move(d));
        }
        // The error stays set, so once the queue is empty each further call reports it again.
        if (error_) return tdl::fail(*error_);
        return std::optional<std::vector<uint8_t>>();
    }

private:
    void stopReading() {
        thread_.request_stop();
        // The reader waits on the socket without a deadline, so the stop request alone would go
        // unseen until the next datagram. The trigger ends that wait, and the join can then
        // finish.
        wake_.trigger();
        if (thread_.joinable()) thread_.join();
    }

    void run(std::stop_token st) {
        // Left unwritten: a page is only touched when a datagram reaches it.
        auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
        while (!st.stop_requested()) {
            // Waits for a datagram or the stop alone: a listener that hears nothing costs
            // nothing while it waits.
            auto got = socket_.readUntil({buffer.get(), kMaxDatagram}, Clock::time_point::max(), &wake_);
            std::lock_guard lock(mu_);
            // A failed read ends the reader thread for good. The error is kept for readUntil, and
            // the notification wakes a caller that would otherwise wait out its deadline.
            if (!got) {
                error_ = got.error();
                cv_.notify_all();
                return;
            }
            // No datagram means the wait was interrupted; the loop condition then sees the stop
            // request.
            if (!*got) continue;
            size_t n = **got;
            // Only the datagram that does not fit is lost. With 16,777,000 bytes queued, one of
            // 1,000 bytes passes the limit of 16,777,216 and is dropped, while a following one of
            // 200 bytes is still taken.
            if (queuedBytes_ + n > kMaxQueuedBytes) continue;  // full: drop, as the kernel would
            queue_.emplace_back(buffer.get(), buffer.get() + n);
            queuedBytes_ += n;
            cv_.notify_all();
        }
    }

    UdpSocket& socket_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;
    size_t queuedBytes_ = 0;
    std::optional<tdl::Error> error_;
    bool stopped_ = false;  // nothing more will be queued
    ReadInterrupt wake_;
    std::jthread thread_;  // last: it starts after the members it uses exist
};

// Keeps one read window from running past the end of the browse: with a window of 100 ms and 30 ms
// left, reading ends after 30 ms.
Clock::time_point boundedReadDeadline(Clock::time_point deadline, std::chrono::milliseconds window) {
    return std::min(Clock::now() + window, deadline);
}

// With a group socket the loop has already waited mdnsReadWindow on that one, so the unicast
// socket gets a window of its own. Alone, it takes the full mdnsReadWindow.
std::chrono::milliseconds unicastReadWindow(bool hasMulticastListener) {
    return hasMulticastListener ? mdnsUnicastReadWindow : mdnsReadWindow;
}

ServiceDiscoveryDiagnosticEvent note(const char* reason, std::string detail) {
    ServiceDiscoveryDiagnosticEvent e;
    e.stage = "backend_note";
    e.reason = reason;
    e.detail = std::move(detail);
    return e;
}

// The same bytes go out once per socket, so a reply sent back to either socket's address arrives
// where this session reads.
void writeMDNSQuery(UdpSocket& conn, UdpSocket* groupConn, const std::vector<uint8_t>& datagram) {
    // A question that cannot be sent is simply not asked; the next turn tries again.
    (void)conn.sendTo(datagram, kMDNSGroup, kMDNSPort);
    if (groupConn != nullptr) (void)groupConn->sendTo(datagram, kMDNSGroup, kMDNSPort);
}

// Feeds datagrams to the state until the window ends, and passes on the services each one yields.
// It succeeds when the window simply runs out. It fails when the socket fails or the callback
// refuses a service, and both end the whole session.
tdl::Status drainPacketConn(DatagramPump& socket, Clock::time_point readDeadline, PacketServiceSet& state,
                            const ServiceFn& callback) {
    for (;;) {
        auto got = socket.readUntil(readDeadline);
        if (!got) {
            ServiceDiscoveryDiagnosticEvent e = note("packet_read_failed", got.error().message());
            state.emitDiagnostic(std::move(e));
            return tdl::fail(got.error());
        }
        if (!*got) return {};  // the window ended quietly
        ServiceDiscoveryDiagnosticEvent received;
        received.stage = "packet_received";
        state.emitDiagnostic(std::move(received));
        for (const auto& s : state.addPacket(Bytes(**got))) {
            if (callback) {
                if (auto r = callback(s); !r) return r;
            }
        }
        // readUntil returns queued datagrams even after the deadline, so on a busy network this
        // check is what ends the call. With a deadline of time_point::max it has no effect, and
        // the loop ends when a stopped pump runs empty.
        if (Clock::now() > readDeadline) return {};
    }
}

std::string dropOneTrailingDot(std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}
}  // namespace

// The browsers reach sockets, interface lookups and resolver questions through these slots, so a
// replaced slot takes effect without a change to the browse code.
BrowseSlots BrowseSlots::defaults() {
    BrowseSlots s;
    s.interfaceByName = interfaceIndexByName;
    s.listenMulticastUDP = SocketFactory::listenMulticastUDP;
    s.listenUDP = SocketFactory::listenUDP;
    s.browseMulticastLegacy = browseMulticastDNS;
    s.browseMulticastWildcard = browseMulticastDNSWildcard;
    s.joinWildcardInterfaces = joinMulticastInterfaces;
    s.joinGroup = SocketFactory::joinGroup;
    return s;  // resolver slots are filled by the platform file
}

BrowseOptions withBrowseDefaults(BrowseOptions o) {
    // A type of nothing but spaces counts as unset, and so does a timeout of zero or less.
    if (tdl::trimView(o.ServiceType).empty()) o.ServiceType = kDefaultServiceType;
    if (o.Timeout <= Millis::zero()) o.Timeout = DefaultBrowseTimeout;
    return o;
}

// Fills in the time, source and backend for the caller, overwriting what the event held. The
// receiver's result is ignored, so a diagnostic cannot stop a browse.
void emitDiscoveryDiagnostic(const BrowseOptions& options, ServiceDiscoveryDiagnosticEvent event) {
    if (!options.Diagnostic) return;
    event.timestamp = tdl::nowRFC3339();
    event.source = options.AllowRemote ? "dns_sd" : "mdns";
    event.backend = options.AllowRemote ? unicastBackend() : "packet_mdns";
    (void)options.Diagnostic(event);
}

std::string multicastServiceKey(const Service& s) {
    return s.InterfaceName + "|" + s.Name + "|" + s.Host + "|" + s.IP + "|" + std::to_string(s.Port);
}

BrowseOutcome browse(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces,
                     const BrowseOptions& options, const ServiceFn& callback) {
    // A domain on its own is enough to choose unicast, even when AllowRemote is off. The listener
    // mode matters only after this point, and a mode that does not parse runs as "legacy".
    if (options.AllowRemote || !options.Domain.empty()) return browseUnicastDNS(ctx, options, callback);
    if (ParseListenerMode(options.ListenerMode).value_or("legacy") == "wildcard") {
        return browseSlots().browseMulticastWildcard(ctx, interfaces, options, callback);
    }
    return browseSlots().browseMulticastLegacy(ctx, interfaces, options, callback);
}

// ---- multicast ----

BrowseOutcome runMulticastBrowseLoop(const tdl::Context& ctx, UdpSocket& conn, UdpSocket* groupConn,
                                     const std::vector<uint8_t>& question, long long timeoutMS, PacketServiceSet& state,
                                     const ServiceFn& callback) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    // Due at once, so the first turn of the loop sends the question.
    auto nextQuestion = Clock::now();
    // The pumps hold references to the caller's sockets. As locals they are destroyed on every
    // return path, which joins their threads before the caller can close those sockets.
    DatagramPump connPump(conn);
    std::optional<DatagramPump> groupPump;
    if (groupConn != nullptr) groupPump.emplace(*groupConn);
    // Reads what has already arrived on both sockets without waiting.
    auto drainReady = [&]() -> tdl::Status {
        auto now = Clock::now();
        if (groupPump) {
            if (auto r = drainPacketConn(*groupPump, now, state, callback); !r) return r;
        }
        return drainPacketConn(connPump, now, state, callback);
    };
    // Many instances mean many follow-up questions; answers keep arriving meanwhile, so
    // reading goes on between batches instead of after the last one.
    constexpr size_t kQuestionsPerBatch = 64;
    // Sends the follow-up questions the state has due. With 150 of them, reading happens after the
    // 64th and the 128th; the last 22 are followed by the caller's next read. An error here comes
    // from that reading, since a failed send is ignored.
    auto sendPending = [&](Clock::time_point now) -> tdl::Status {
        auto pending = state.pendingQueriesAt(now);
        for (size_t i = 0; i < pending.size(); ++i) {
            writeMDNSQuery(conn, groupConn, pending[i]);
            if ((i + 1) % kQuestionsPerBatch == 0) {
                if (auto r = drainReady(); !r) return r;
            }
        }
        return {};
    };
    while (Clock::now() < deadline && !ctx.cancelled()) {
        auto now = Clock::now();
        // Looked at once per turn, so the retry window is the shortest gap between two questions;
        // a turn that takes longer stretches it.
        if (now >= nextQuestion) {
            writeMDNSQuery(conn, groupConn, question);
            nextQuestion = now + mdnsFollowUpRetryWindow;
        }
        // An error returns the services found so far along with it. The same holds for the other
        // exits of this loop.
        if (auto r = sendPending(now); !r) return {state.services(), r.error()};
        if (groupPump) {
            auto r = drainPacketConn(*groupPump, boundedReadDeadline(deadline, mdnsReadWindow), state, callback);
            if (!r) return {state.services(), r.error()};
        }
        // The unicast window is worked out only now, after the group socket's read, so it is cut
        // to the time that is really left.
        auto r = drainPacketConn(connPump, boundedReadDeadline(deadline, unicastReadWindow(groupConn != nullptr)),
                                 state, callback);
        if (!r) return {state.services(), r.error()};
        // The packets just read can have added hosts or instances to ask about, so their questions
        // go out before the loop checks the deadline again.
        if (auto sent = sendPending(Clock::now()); !sent) return {state.services(), sent.error()};
    }
    // A cancelled browse skips this step, and what is still queued is dropped with the pumps.
    if (!ctx.cancelled()) {
        // Answers that arrived within the browse time count, even when handling them
        // has fallen behind: finish what is already received, then end.
        connPump.stop();
        // Both pumps stop before either queue is emptied. Otherwise one socket would go on
        // collecting new answers while the other's backlog is handled, and the browse would take
        // in answers from after its deadline.
        if (groupPump) groupPump->stop();
        // No deadline is needed, because a stopped pump reports the end as soon as its queue is
        // empty. On a pump still running, this value would wait for as long as the network stays
        // silent.
        auto untilEmpty = Clock::time_point::max();
        if (groupPump) {
            if (auto r = drainPacketConn(*groupPump, untilEmpty, state, callback); !r) {
                return {state.services(), r.error()};
            }
        }
        if (auto r = drainPacketConn(connPump, untilEmpty, state, callback); !r) {
            return {state.services(), r.error()};
        }
    }
    // Must follow the last packets, since an answer in the backlog may still complete a service
    // that would otherwise be reported as unresolved.
    state.emitPendingResolutionFailures();
    // Cancellation is returned as the outcome's error, together with the services found before it.
    auto err = ctx.err();
    return {state.services(), err ? std::nullopt : std::optional<tdl::Error>(err.error())};
}

// One interface's whole session, run on the thread of its caller. Each preparation step that fails
// ends it with an error and no services; the other interfaces' sessions go on.
BrowseOutcome browseMulticastInterface(const tdl::Context& ctx, const InterfaceInfo& entry,
                                       const BrowseOptions& options, const ServiceFn& callback) {
    auto& slots = browseSlots();
    std::string questionName = serviceQueryName(options.ServiceType, kMulticastDomain);
    auto question = dnsQuery(questionName, dnsTypePTR, true);
    if (!question) return {{}, question.error()};

    // The socket is opened for this interface's own address, where the wildcard browse passes no
    // address.
    auto conn = slots.listenUDP(subnet::parseIPv4(entry.ip));
    if (!conn) return {{}, conn.error()};

    // Used before the state exists, so it has to fill in the interface, type and domain itself.
    auto sessionNote = [&](int index, const tdl::Error& err) {
        auto e = note("multicast_listener_unavailable", err.message());
        e.interfaceName = entry.name;
        e.interfaceIP = entry.ip;
        e.interfaceIndex = index;
        e.serviceType = ensureTrailingDot(options.ServiceType);
        e.domain = kMulticastDomain;
        emitDiscoveryDiagnostic(options, std::move(e));
    };
    auto index = slots.interfaceByName(entry.name);
    if (!index) {
        auto err = tdl::Error::wrap("mDNS interface " + tdl::quote(entry.name) + " unavailable", index.error());
        // The index is what could not be found, so the event carries 0.
        sessionNote(0, err);
        return {{}, err};
    }
    auto group = slots.listenMulticastUDP(entry.name, *index, kMDNSGroup, kMDNSPort);
    if (!group) {
        auto err = tdl::Error::wrap("mDNS multicast listener on interface " + tdl::quote(entry.name) + " unavailable",
                                    group.error());
        sessionNote(*index, err);
        return {{}, err};
    }

    PacketServiceSet state(questionName, options.ServiceType, kMulticastDomain);
    // Set before the first event and the first packet reach the state. The wildcard browse leaves
    // these three fields unset, because its single state serves all interfaces.
    state.interfaceName = entry.name;
    state.interfaceIP = entry.ip;
    state.interfaceIndex = *index;
    state.timeoutMS = options.Timeout.count();
    state.diagnostic = options.Diagnostic;

    ServiceDiscoveryDiagnosticEvent started;
    started.stage = "session_started";
    started.timeoutMs = state.timeoutMS;
    state.emitDiagnostic(std::move(started));
    return runMulticastBrowseLoop(ctx, *conn, &*group, *question, state.timeoutMS, state, callback);
}

// Runs one session thread per interface and merges their results. mu guards seen and firstErr,
// which the sessions share. emitMu lets one callback run at a time, so the callback itself needs
// no locking against the other sessions.
BrowseOutcome browseMulticastDNS(const tdl::Context& parent, const std::vector<InterfaceInfo>& interfaces,
                                 const BrowseOptions& options, const ServiceFn& callback) {
    if (interfaces.empty()) return {};
    // A child context lets a refused service cancel the sessions here without cancelling the
    // caller's own context.
    tdl::Context ctx = parent.child();
    emitDiscoveryDiagnostic(options, note("multicast_listener_mode", "legacy"));

    std::mutex mu;
    std::unordered_map<std::string, Service> seen;
    std::optional<tdl::Error> firstErr;
    std::mutex emitMu;

    ServiceFn publish = [&](const Service& s) -> tdl::Status {
        {
            // The first session to insert the key reports the service; later ones return success
            // without calling back. The lock is released before the callback runs, so a slow
            // callback does not hold up sessions that only need to check a key.
            std::lock_guard lock(mu);
            if (!seen.emplace(multicastServiceKey(s), s).second) return {};
        }
        if (!callback) return {};
        // Where both locks are needed, emitMu is taken first and mu inside it. Taking them the
        // other way round elsewhere could deadlock.
        std::lock_guard emitLock(emitMu);
        auto r = callback(s);
        if (!r) {
            {
                std::lock_guard lock(mu);
                // Recorded before the cancel below, so the cancellation errors that follow in the
                // other sessions cannot take the place of the real cause.
                if (!firstErr) firstErr = r.error();
            }
            ctx.cancel();
        }
        return r;
    };

    {
        std::vector<std::jthread> sessions;
        sessions.reserve(interfaces.size());
        for (const auto& entry : interfaces) {
            // The entry is copied into the thread, and everything else is captured by reference.
            // That holds because the enclosing block joins the threads before any of those locals
            // goes away.
            sessions.emplace_back([&, entry] {
                auto out = browseMulticastInterface(ctx, entry, options, publish);
                std::lock_guard lock(mu);
                // A failing interface does not cancel the others, so the outcome can carry
                // services and an error together. After a cancel, session errors are ignored,
                // since they merely echo it.
                if (out.error && !ctx.cancelled() && !firstErr) firstErr = out.error;
                // Adds services that are not in the map yet, without calling back; a key that
                // publish has already stored keeps its first entry.
                for (auto& s : out.services) seen.emplace(multicastServiceKey(s), std::move(s));
            });
        }
    }  // joins every session

    BrowseOutcome result;
    // The sessions are joined, so no lock is needed. The map is unordered, and so is the list of
    // services.
    for (auto& [key, s] : seen) result.services.push_back(std::move(s));
    // Goes before the context's error: a refused callback also cancels ctx, and its plain
    // cancellation would hide the reason.
    if (firstErr) {
        result.error = firstErr;
    } else if (auto e = ctx.err(); !e) {
        result.error = e.error();
    }
    return result;
}

std::vector<uint32_t> multicastInterfaceIPv4s(const std::vector<InterfaceInfo>& entries) {
    std::vector<uint32_t> out;
    std::unordered_set<uint32_t> seen;
    for (const auto& e : entries) {
        auto a = subnet::parseIPv4(tdl::trimView(e.ip));
        if (a && seen.insert(*a).second) out.push_back(*a);
    }
    return out;
}

tdl::Result<int> joinMulticastInterfaces(UdpSocket& listener, const std::vector<InterfaceInfo>& entries,
                                         uint32_t group) {
    auto addresses = multicastInterfaceIPv4s(entries);
    if (addresses.empty()) return tdl::fail("no IPv4 interfaces available for wildcard listener");
    int joined = 0;
    std::vector<std::string> failures;
    for (uint32_t a : addresses) {
        auto r = browseSlots().joinGroup(listener, group, a);
        if (r) {
            ++joined;
        } else {
            failures.push_back(subnet::formatIPv4(a) + ": " + r.error().message());
        }
    }
    if (joined > 0) return joined;
    if (failures.empty()) return tdl::fail("no wildcard multicast memberships joined");
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
    return tdl::fail(text);
}

// Serves all interfaces with one pair of sockets on the calling thread, so it needs neither the
// locks nor the merging of the per-interface browse. The callback runs on this thread too.
BrowseOutcome browseMulticastDNSWildcard(const tdl::Context& parent, const std::vector<InterfaceInfo>& interfaces,
                                         const BrowseOptions& options, const ServiceFn& callback) {
    if (interfaces.empty()) return {};
    tdl::Context ctx = parent.child();
    auto& slots = browseSlots();
    std::string questionName = serviceQueryName(options.ServiceType, kMulticastDomain);
    auto question = dnsQuery(questionName, dnsTypePTR, true);
    if (!question) return {{}, question.error()};

    auto conn = slots.listenUDP(std::nullopt);
    if (!conn) return {{}, conn.error()};

    // Opening and joining count as one step. If no interface can be joined, the lambda returns an
    // error and the opened socket is destroyed with its local result.
    auto listener = [&]() -> tdl::Result<UdpSocket> {
        auto l = slots.listenMulticastUDP("", 0, kMDNSGroup, kMDNSPort);
        if (!l) return tdl::fail(l.error());
        auto joined = slots.joinWildcardInterfaces(*l, interfaces, kMDNSGroup);
        if (!joined) return tdl::fail(joined.error());
        return std::move(*l);
    }();
    if (!listener) {
        auto err = tdl::Error::wrap("mDNS wildcard multicast listener unavailable", listener.error());
        emitDiscoveryDiagnostic(options, note("multicast_listener_unavailable", err.message()));
        return {{}, err};
    }

    PacketServiceSet state(questionName, options.ServiceType, kMulticastDomain);
    state.timeoutMS = options.Timeout.count();
    state.diagnostic = options.Diagnostic;

    emitDiscoveryDiagnostic(options, note("multicast_listener_mode", "wildcard"));
    ServiceDiscoveryDiagnosticEvent started;
    started.stage = "session_started";
    started.timeoutMs = state.timeoutMS;
    state.emitDiagnostic(std::move(started));
    auto out = runMulticastBrowseLoop(ctx, *conn, &*listener, *question, state.timeoutMS, state, callback);
    // An error from the loop is kept; the context is asked only when there is none, which catches
    // a cancel that came after the loop's last check.
    if (!out.error) {
        if (auto e = ctx.err(); !e) out.error = e.error();
    }
    return out;
}

// ---- unicast ----

std::optional<ServiceTypeParts> splitServiceType(std::string_view type) {
    // Spaces and outer dots are ignored, and so are labels after the second: " ._http._tcp.local.
    // " gives "http" and "tcp".
    std::string_view t = tdl::trimView(type);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    auto labels = tdl::split(t, '.');
    if (labels.size() < 2) return std::nullopt;
    // Takes off one underscore at most, so "_" becomes empty and the type is refused below.
    auto bare = [](std::string s) {
        if (!s.empty() && s.front() == '_') s.erase(0, 1);
        return s;
    };
    ServiceTypeParts p{bare(labels[0]), bare(labels[1])};
    if (p.service.empty() || p.protocol.empty()) return std::nullopt;
    return p;
}

namespace {
// Without a deadline the budget is never spent.
bool budgetSpent(const BrowseOptions& options) { return options.Deadline && Clock::now() >= *options.Deadline; }

// A resolver question within the options' deadline. A system lookup cannot be interrupted,
// so with a deadline it runs on a thread of its own that is left behind when the deadline
// (or a stop) comes first; it holds only copies and shared state, and what it finds later
// is dropped. Questions are asked one after another, and none after the deadline, so at
// most one is ever left behind per browse.
template <typename Slot>
auto resolve(const tdl::Context& ctx, const BrowseOptions& options, const Slot& slot, const std::string& name)
    -> decltype(slot(name)) {
    using Answer = decltype(slot(name));
    // Without a deadline the lookup runs on the calling thread, and a cancel is noticed only after
    // it returns.
    if (!options.Deadline) return slot(name);
    if (budgetSpent(options) || ctx.cancelled()) return tdl::fail("lookup " + name + ": wide-area browse budget spent");
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Answer> answer;
    };
    // Shared ownership keeps the mutex and the answer alive for whichever side finishes last. A
    // local here would be gone when a late lookup writes its answer.
    auto pending = std::make_shared<Pending>();
    std::thread([pending, slot, name] {
        // The lookup runs without the lock; holding it would keep the waiter from returning at the
        // deadline.
        auto answer = slot(name);
        std::lock_guard lock(pending->mu);
        pending->answer.emplace(std::move(answer));
        pending->cv.notify_all();
    }).detach();
    // Must be set up before the lock below is taken. If the stop has already been requested, the
    // callback runs right here in the constructor and locks the same mutex, which would deadlock.
    // The order also matters on the way out: the lock is released first, so a callback running at
    // that moment can finish before onStop's destructor waits for it.
    std::stop_callback onStop(ctx.token(), [&] {
        // Taking the mutex before notifying closes the gap between the waiter's check of the
        // condition and its sleep, in which the wake-up would be lost.
        std::lock_guard lock(pending->mu);
        pending->cv.notify_all();
    });
    std::unique_lock lock(pending->mu);
    pending->cv.wait_until(lock, *options.Deadline, [&] { return pending->answer || ctx.cancelled(); });
    // Only a missing answer is a failure: one that arrives together with the stop or the deadline
    // is still used.
    if (!pending->answer) return tdl::fail("lookup " + name + ": wide-area browse budget spent");
    return std::move(*pending->answer);
}

// Returns the first IPv4 address of the host, or an empty string when there is none. A service
// without an address is still reported, with its IP empty.
std::string hostIPv4(const tdl::Context& ctx, const BrowseOptions& options, const std::string& host) {
    std::vector<std::string> candidates{host};
    // The absolute name is asked first, then the name without its final dot: "p.example.com." and
    // after it "p.example.com".
    if (!host.empty() && host.back() == '.') candidates.push_back(host.substr(0, host.size() - 1));
    for (const auto& c : candidates) {
        auto addrs = resolve(ctx, options, browseSlots().lookupHost, c);
        if (!addrs) continue;
        for (const auto& a : *addrs) {
            // Entries that are not IPv4, such as "fe80::1", fail to parse and are passed over.
            if (auto v4 = subnet::parseIPv4(a)) return subnet::formatIPv4(*v4);
        }
    }
    return "";
}

// Reads the strings as attributes split at the first equals sign: "path=/a=b" gives "path" with
// "/a=b", and "color" alone gives "color" with an empty value. A failed lookup and a record
// without usable keys both give nullopt, so callers cannot tell them apart.
std::optional<TXTMap> txtOf(const tdl::Context& ctx, const BrowseOptions& options, const std::string& name) {
    auto strings = resolve(ctx, options, browseSlots().lookupTXTStrings, dropOneTrailingDot(name));
    if (!strings || strings->empty()) return std::nullopt;
    TXTMap attrs;
    for (const auto& s : *strings) {
        auto eq = s.find('=');
        // Without an equals sign eq is npos, and the substring is then the whole text, so the key
        // is the full string.
        std::string key = tdl::trim(std::string_view(s).substr(0, eq));
        if (key.empty()) continue;
        attrs[key] = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    }
    if (attrs.empty()) return std::nullopt;
    return attrs;
}
}  // namespace

// Default options carry no deadline, so this lookup and the TXT one below run on the calling
// thread for as long as the resolver takes.
std::string lookupHostIPv4(const tdl::Context& ctx, const std::string& host) { return hostIPv4(ctx, {}, host); }

std::optional<TXTMap> lookupTXT(const tdl::Context& ctx, const std::string& name) { return txtOf(ctx, {}, name); }

// Gives the part of a PTR target in front of the browsed type. "Office._http._tcp.example.com" has
// five labels and the suffix "_http._tcp.example.com" four, which leaves "Office".
tdl::Result<std::string> unicastInstanceName(std::string_view target, std::string_view serviceType,
                                             std::string_view domain) {
    auto labels = dnsNameLabels(target);
    if (!labels) return tdl::fail(labels.error());
    auto suffix = dnsNameLabels(serviceQueryName(serviceType, domain));
    if (!suffix) return tdl::fail(suffix.error());
    const size_t n = labels->size(), k = suffix->size();
    // The size test comes first for two reasons: the instance needs at least one label of its own,
    // and the subtraction from end() would otherwise leave the vector. Labels are compared without
    // regard to case, as DNS names are.
    bool under = n > k && std::equal(suffix->begin(), suffix->end(), labels->end() - static_cast<std::ptrdiff_t>(k),
                                     [](const std::string& a, const std::string& b) {
                                         return tdl::toLower(a) == tdl::toLower(b);
                                     });
    if (!under) return tdl::fail("PTR target outside the browsed type");
    std::string instance;
    for (size_t i = 0; i < n - k; ++i) instance += (i == 0 ? "" : ".") + (*labels)[i];
    return instance;
}

namespace {
// Unlike note, this takes the stage from the caller and names the type and domain, so dropped
// records can be told apart between domains.
ServiceDiscoveryDiagnosticEvent unicastNote(const BrowseOptions& options, const char* stage, std::string reason,
                                            std::string detail) {
    ServiceDiscoveryDiagnosticEvent e;
    e.stage = stage;
    e.serviceType = ensureTrailingDot(options.ServiceType);
    e.domain = ensureTrailingDot(options.Domain);
    e.reason = std::move(reason);
    e.detail = std::move(detail);
    return e;
}

// Today's lookup: SRV records at the type name itself, one service per record, named by
// its host.
tdl::Status browseTypeSRV(const tdl::Context& ctx, const BrowseOptions& options, const std::string& typeName,
                          const ServiceFn& callback, BrowseOutcome& out) {
    auto records = resolve(ctx, options, browseSlots().lookupSRV, typeName);
    // A failed lookup is no error for the browse: many domains have no SRV records here, and the
    // instance browse still follows.
    if (!records) return {};
    // The attributes belong to the browsed type name, the same for every record: ask once.
    std::optional<TXTMap> txt;
    if (!records->empty()) txt = txtOf(ctx, options, serviceQueryName(options.ServiceType, options.Domain));
    for (const auto& r : *records) {
        // A cancel ends the loop with success and keeps the services already found.
        if (ctx.cancelled()) break;
        std::string host = ensureTrailingDot(r.target);
        Service s;
        s.Name = dropOneTrailingDot(host);
        s.Type = ensureTrailingDot(options.ServiceType);
        s.Domain = ensureTrailingDot(options.Domain);
        s.Host = host;
        s.IP = hostIPv4(ctx, options, host);
        s.Port = r.port;
        s.TXT = txt;
        s.DiscoveredAt = std::chrono::system_clock::now();
        if (callback) {
            // A refused service is not added to the outcome, and the error also keeps the instance
            // browse from starting.
            if (auto e = callback(s); !e) return e;
        }
        out.services.push_back(std::move(s));
    }
    return {};
}

// The standard browse: PTR records of the type name list the instances, each with SRV,
// TXT and its host's address of its own. A bad or unresolved instance costs only itself.
tdl::Status browseTypeInstances(const tdl::Context& ctx, const BrowseOptions& options, const std::string& typeName,
                                const ServiceFn& callback, BrowseOutcome& out) {
    auto targets = resolve(ctx, options, browseSlots().lookupPTR, typeName);
    if (!targets || targets->empty()) return {};
    // Counted from after the PTR answer. A Timeout shorter than kMinUnicastInstancesTime is raised
    // to it, but the caller's overall deadline still cuts it below that.
    auto deadline = std::chrono::steady_clock::now() + std::max(options.Timeout, kMinUnicastInstancesTime);
    if (options.Deadline) deadline = std::min(deadline, *options.Deadline);
    std::set<std::string> instances, endpoints;  // endpoints: host:port of the services reported
    auto endpoint = [](const std::string& host, int port) {
        return canonicalDNSName(host) + ":" + std::to_string(port);
    };
    // Starts with what the SRV step reported, so an instance that leads to the same host and port
    // is not reported again.
    for (const auto& s : out.services) endpoints.insert(endpoint(s.Host, s.Port));
    size_t followed = 0;
    for (const auto& target : *targets) {
        if (ctx.cancelled()) break;
        // Checked between instances, so lookups already begun for one instance are not cut off by
        // this local limit. Each target counts as followed, including malformed and repeated ones:
        // of ten targets with four followed, the event reports six left.
        if (followed == kMaxUnicastInstances || std::chrono::steady_clock::now() >= deadline) {
            emitDiscoveryDiagnostic(options, unicastNote(options, "backend_note", "unicast_instances_left",
                                                         std::to_string(targets->size() - followed) +
                                                             " instances left after the browse's limit"));
            break;
        }
        ++followed;
        auto instance = unicastInstanceName(target, options.ServiceType, options.Domain);
        if (!instance) {
            emitDiscoveryDiagnostic(options, unicastNote(options, "record_dropped", "malformed_ptr_target",
                                                         target + ": " + instance.error().message()));
            continue;
        }
        // A target listed twice is asked about once; the names are compared in canonical form.
        if (!instances.insert(canonicalDNSName(target)).second) continue;
        auto srv = resolve(ctx, options, browseSlots().lookupSRV, dropOneTrailingDot(target));
        if (!srv || srv->empty()) {
            // With a failed lookup the detail is its error; with an empty answer there is no error
            // to read, so it is the target's name.
            auto e = unicastNote(options, "record_dropped", "no_srv_record", srv ? target : srv.error().message());
            e.serviceName = *instance;
            emitDiscoveryDiagnostic(options, std::move(e));
            continue;
        }
        // Only the first SRV record is used, so an instance gives one service at most.
        const SRVTarget& first = srv->front();
        std::string host = ensureTrailingDot(first.target);
        // Done before the address and TXT lookups, so a repeated endpoint costs no further
        // questions. The first instance at a host and port is the one that is kept.
        if (!endpoints.insert(endpoint(host, first.port)).second) continue;
        Service s;
        s.Name = *instance;
        s.Type = ensureTrailingDot(options.ServiceType);
        s.Domain = ensureTrailingDot(options.Domain);
        s.Host = host;
        s.IP = hostIPv4(ctx, options, host);
        s.Port = first.port;
        s.TXT = txtOf(ctx, options, target);
        s.DiscoveredAt = std::chrono::system_clock::now();
        if (callback) {
            if (auto e = callback(s); !e) return e;
        }
        out.services.push_back(std::move(s));
    }
    return {};
}
}  // namespace

// A type that cannot be split gives an empty outcome without an error.
BrowseOutcome browseUnicastDNS(const tdl::Context& ctx, const BrowseOptions& options, const ServiceFn& callback) {
    auto parts = splitServiceType(options.ServiceType);
    if (!parts) return {};
    std::string domain = dropOneTrailingDot(options.Domain);
    // Rebuilt from the bare parts, so "http.tcp" and "_http._tcp." both ask for
    // "_http._tcp.example.com" in the domain "example.com.".
    std::string typeName = "_" + parts->service + "._" + parts->protocol + "." + domain;
    BrowseOutcome out;
    // The SRV step has to come first, because the instance step reads its services from out to
    // recognise endpoints.
    if (auto r = browseTypeSRV(ctx, options, typeName, callback, out); !r) {
        out.error = r.error();
        return out;
    }
    // On an error here the services of both steps found so far stay in the outcome.
    if (auto r = browseTypeInstances(ctx, options, typeName, callback, out); !r) out.error = r.error();
    return out;
}

namespace {
// The dots mark names left out: two names with a total of five give "a., b., ...".
std::string namedList(const std::vector<std::string>& names, size_t total) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    if (total > names.size()) text += ", ...";
    return text;
}
}  // namespace

// Asks each of the machine's search domains which domains to browse, and returns them without
// repeats in the order found. Limits and the budget shorten the list and are reported as
// diagnostics, not as errors.
std::vector<std::string> discoverBrowseDomains(const tdl::Context& ctx, const BrowseOptions& options) {
    std::vector<std::string> out;
    std::set<std::string> seen, asked;
    size_t left = 0;
    std::vector<std::string> leftNamed;  // the first few of them
    // Counts each domain left out but keeps only the first few names, so the final event stays
    // short however long the answers are.
    auto leave = [&](const std::string& domain) {
        ++left;
        if (leftNamed.size() < kBrowseDomainsNamedLeft) leftNamed.push_back(ensureTrailingDot(domain));
    };
    bool stopped = false;
    for (const auto& search : browseSlots().searchDomains()) {
        if (stopped) break;
        std::string base = dropOneTrailingDot(search);
        // A search domain listed twice, also with and without its final dot, is asked once.
        if (base.empty() || !asked.insert(canonicalDNSName(base)).second) continue;
        // In DNS-SD, "b" asks for the recommended browse domains and "lb" for those meant for
        // legacy browsing. For "example.com" the second question is "lb._dns-sd._udp.example.com".
        for (const char* kind : {"b", "lb"}) {
            if (ctx.cancelled()) return out;
            if (budgetSpent(options)) {
                // The break leaves only the inner loop; the flag ends the outer one and brings out
                // the event at the end.
                stopped = true;
                break;
            }
            std::string question = std::string(kind) + "._dns-sd._udp." + base;
            auto targets = resolve(ctx, options, browseSlots().lookupPTR, question);
            if (!targets) continue;
            // Starts anew for each question, so the "b" and "lb" answers of one search domain each
            // have their own allowance.
            size_t taken = 0;
            for (const auto& target : *targets) {
                std::string domain = dropOneTrailingDot(target);
                // A malformed name is no domain to browse; "local" is the multicast browse's.
                if (domain.empty() || !dnsNameLabels(domain) || canonicalDNSName(domain) == kMulticastDomain) continue;
                // Marked as seen before the limits are checked, so a domain left out is counted
                // once, and a later answer that repeats it does not bring it back.
                if (!seen.insert(canonicalDNSName(domain)).second) continue;
                if (taken == kMaxBrowseDomainsPerAnswer || out.size() == kMaxBrowseDomains) {
                    leave(domain);
                    // Goes on instead of ending the loop, so the remaining domains of the answer
                    // are counted too.
                    continue;
                }
                ++taken;
                ServiceDiscoveryDiagnosticEvent e;
                e.stage = "browse_domain_discovered";
                e.domain = ensureTrailingDot(domain);
                e.detail = question;
                emitDiscoveryDiagnostic(options, std::move(e));
                out.push_back(domain);
            }
        }
    }
    if (left > 0) {
        ServiceDiscoveryDiagnosticEvent e = note(
            "browse_domains_left", std::to_string(left) + " advertised browse domains left beyond the limit of " +
                                       std::to_string(kMaxBrowseDomainsPerAnswer) + " per answer and " +
                                       std::to_string(kMaxBrowseDomains) + " in all: " + namedList(leftNamed, left));
        emitDiscoveryDiagnostic(options, std::move(e));
    }
    if (stopped) {
        emitDiscoveryDiagnostic(options, note("wide_area_budget_spent",
                                              "search domains left unasked for browse domains after the wide-area "
                                              "browse budget"));
    }
    return out;
}

// Finds the advertised domains and hands them to browseDomain one after another on the calling
// thread. The options are a copy, so the changes here do not reach the caller.
void browseAdvertisedDomains(const tdl::Context& ctx, BrowseOptions options, std::chrono::milliseconds budget,
                             const std::function<void(const BrowseOptions&)>& browseDomain) {
    options.AllowRemote = true;
    // One deadline covers the search for domains and all their browses: with a budget of 10 s and
    // 4 s spent on the search, 6 s remain for the domains together.
    options.Deadline = Clock::now() + budget;
    const auto domains = discoverBrowseDomains(ctx, options);
    for (size_t i = 0; i < domains.size(); ++i) {
        if (ctx.cancelled()) return;
        if (budgetSpent(options)) {
            std::vector<std::string> named;
            // Domain i has not been browsed yet, so it belongs to the rest: with five domains and
            // the budget spent at i = 2, three are reported.
            for (size_t k = i; k < domains.size() && named.size() < kBrowseDomainsNamedLeft; ++k) {
                named.push_back(ensureTrailingDot(domains[k]));
            }
            emitDiscoveryDiagnostic(
                options, note("wide_area_budget_spent",
                              std::to_string(domains.size() - i) + " browse domains left unbrowsed after the " +
                                  std::to_string(budget.count()) +
                                  " ms wide-area browse budget: " + namedList(named, domains.size() - i)));
            return;
        }
        // The copy keeps the shared Deadline, so each browse gets what the earlier ones have left,
        // not a fresh budget.
        BrowseOptions one = options;
        one.Domain = domains[i];
        browseDomain(one);
    }
}

}  // namespace scanner::mdns
