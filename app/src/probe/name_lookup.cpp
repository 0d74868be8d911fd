/*
 * Finds names for devices that have none worth showing, by asking reverse DNS and, outside
 * office-safe mode, the devices themselves over NetBIOS and LLMNR. A finished scan pass calls
 * passDone, which wakes the loop in run; lookUpOnce then merges the stored evidence, picks the
 * unnamed addresses and spreads the questions over a few worker threads. Usable answers go back
 * into the evidence store as low-confidence records, and the device list is sent again. The two
 * wire protocols share one UDP exchange, while reverse DNS goes through the system resolver.
 * Cancelling the context ends each of the waits.
 */
#include "probe/name_lookup.hpp"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "config/ipv4.hpp"
#include "evidence/device_builder.hpp"
#include "probe/name_wire.hpp"
#include "session/emitters.hpp"
#include "session/scan_session.hpp"
#include "tdl/strings.hpp"
#include "tdl/tcp_connect.hpp"
#include "tdl/time.hpp"

#ifndef _WIN32
#include <netdb.h>
#endif

namespace locator {

namespace {

// One generator per thread, so workers draw ids without a lock. The cast keeps the low 16 bits of
// the drawn number: 65541 becomes 5.
std::uint16_t newQueryId() {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return static_cast<std::uint16_t>(gen());
}

// Sends query to ip:port from a socket of its own and waits for the answer to it, read
// with parse. Datagrams from elsewhere or with another query's id are passed over and
// the wait goes on, to the one deadline of the question. No answer by then, or a
// refusal, is no name; a stop ends the wait at once.
tdl::Result<std::string> exchange(const tdl::Context& ctx, const std::string& ip, std::uint16_t port,
                                  const std::vector<std::uint8_t>& query, std::uint16_t id, int timeoutMS,
                                  const std::function<tdl::Result<std::string>(std::string_view)>& parse) {
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) return tdl::fail("not an IPv4 address: " + ip);
    const asio::ip::udp::endpoint asked(addr, port);
    asio::io_context io(1);
    asio::ip::udp::socket socket(io);
    // Connected: the system drops most answers from elsewhere, and a closed port is known at once.
    socket.connect(asked, ec);
    if (!ec) socket.send(asio::buffer(query), 0, ec);
    if (ec) return tdl::fail("cannot ask " + ip + ": " + ec.message());

    std::optional<tdl::Result<std::string>> answer;
    // Room for the largest datagram, so that no answer is cut short; only the name is kept.
    std::vector<char> buffer(kMaxNameAnswerBytes);
    asio::ip::udp::endpoint from;
    asio::steady_timer timer(io);
    // Zero or a negative timeout becomes 1 ms. The timer is set once and not renewed when a stray
    // datagram arrives, so strays cannot prolong the wait.
    timer.expires_after(std::chrono::milliseconds(std::max(timeoutMS, 1)));
    timer.async_wait([&](asio::error_code e) {
        // Cancelling the socket completes the pending receive with an error, which leaves answer
        // unset. When the timer itself was cancelled, e is set and the socket is left alone.
        if (!e) socket.cancel(e);
    });
    // A named std::function, so that the handler can start the next receive. One receive is
    // pending at a time, which lets all of them share buffer and from; these must outlive
    // io.run().
    std::function<void()> receive = [&] {
        socket.async_receive_from(asio::buffer(buffer), from, [&](asio::error_code e, size_t n) {
            if (e) {
                // With the timer still pending, io.run() would go on until the deadline even
                // though the exchange is over.
                timer.cancel();
                return;
            }
            std::string_view datagram(buffer.data(), n);
            if (from != asked || !isAnswerTo(datagram, id)) {
                receive();
                return;
            }
            answer = parse(datagram);
            timer.cancel();
        });
    };
    receive();
    // If the stop came earlier, the callback runs right here in the constructor, and io.run() then
    // returns without waiting.
    std::stop_callback onCancel(ctx.token(), [&] { io.stop(); });
    io.run();
    // Checked before the answer: a stop wins even over a name that has just arrived.
    if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
    if (!answer) return std::string();
    // A datagram that matched the question but could not be parsed is an error, unlike silence, so
    // lookUpOnce counts it as failed.
    if (!*answer) return tdl::fail(tdl::Error::wrap(ip + ":" + std::to_string(port), answer->error()));
    return std::move(**answer);
}

// A name worth keeping: better than an address or a login page's word, without the root dot.
std::string usableName(std::string_view raw) {
    std::string name = tdl::trim(raw);
    // Trimming comes first so that the dot is really last: "nas. " becomes "nas." and then "nas".
    // One dot at most is removed.
    if (name.ends_with('.')) name.pop_back();
    return hostnameQuality(name) >= 2 ? name : std::string();
}

EvidenceRecord nameRecord(const char* source, const std::string& ip, const std::string& mac, const std::string& name) {
    EvidenceRecord r;
    r.source = source;
    r.ip = ip;
    r.mac = mac;
    r.hostname = name;
    r.hostnames = {name};
    // A name the network hands out says what a device is called, not what it is.
    r.confidence = kConfidenceLow;
    r.timestamp = tdl::nowRFC3339();
    return r;
}

}  // namespace

// The wait has no deadline: it ends when the resolver returns or ctx is stopped.
tdl::Result<std::string> reverseDnsName(const tdl::Context& ctx, const std::string& ip, int /*timeoutMS*/) {
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) return tdl::fail("not an IPv4 address: " + ip);
    // The resolver cannot be interrupted: it runs on a thread of its own that a stop
    // leaves behind, holding only what it shares with this wait.
    struct Shared {
        std::mutex mu;
        std::condition_variable_any done;
        std::optional<std::string> name;
    };
    auto shared = std::make_shared<Shared>();
    asio::ip::udp::endpoint endpoint(addr, 0);
    std::thread([shared, endpoint] {
        std::array<char, NI_MAXHOST> host{};
        std::string name;
        // NI_NAMEREQD makes the call fail when the address has no name; without it the address
        // itself would come back as text and look like a name.
        if (::getnameinfo(endpoint.data(), static_cast<socklen_t>(endpoint.size()), host.data(),
                          static_cast<socklen_t>(host.size()), nullptr, 0, NI_NAMEREQD) == 0) {
            name = host.data();
        }
        std::lock_guard lock(shared->mu);
        // Set after a failed lookup too, as an empty string: the waiting side looks for a value
        // being present, not for a name.
        shared->name = std::move(name);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mu);
    std::stop_token token = ctx.token();
    // The result is that of the predicate, so a name that is already there is used even if a stop
    // came at the same moment.
    if (!shared->done.wait(lock, token, [&] { return shared->name.has_value(); })) {
        return tdl::fail(tdl::Error::cancelled());
    }
    // The resolver passes on what the DNS server said: held to the rules of names read off the wire.
    return checkResolvedName(*shared->name);
}

tdl::Result<std::string> netbiosNameAt(const tdl::Context& ctx, const std::string& ip, std::uint16_t port,
                                       int timeoutMS) {
    // The same id goes into the query, the datagram filter in exchange and the parser; a fresh one
    // per question keeps a late answer to an earlier question from being taken for this one.
    std::uint16_t id = newQueryId();
    return exchange(ctx, ip, port, netbiosNodeStatusQuery(id), id, timeoutMS,
                    [id](std::string_view datagram) -> tdl::Result<std::string> {
                        auto status = parseNetbiosNodeStatus(datagram, id);
                        if (!status) return tdl::fail(status.error());
                        return status->hostname;
                    });
}

tdl::Result<std::string> llmnrNameAt(const tdl::Context& ctx, const std::string& ip, std::uint16_t port,
                                     int timeoutMS) {
    std::uint16_t id = newQueryId();
    return exchange(ctx, ip, port, llmnrPtrQuery(id, reverseLookupName(ip)), id, timeoutMS,
                    [id](std::string_view datagram) { return parseLlmnrPtrAnswer(datagram, id); });
}

tdl::Result<std::string> netbiosName(const tdl::Context& ctx, const std::string& ip, int timeoutMS) {
    return netbiosNameAt(ctx, ip, kNetbiosNamePort, timeoutMS);
}

tdl::Result<std::string> llmnrName(const tdl::Context& ctx, const std::string& ip, int timeoutMS) {
    return llmnrNameAt(ctx, ip, kLlmnrPort, timeoutMS);
}

// Filled by position. The three functions have the same signature, so a swapped pair would still
// compile and file names under the wrong source.
NameLookupSeams defaultNameLookupSeams() { return {reverseDnsName, netbiosName, llmnrName}; }

// The best name of a device decides: qualities 0, 1 and 2 give 2, and the device is left out. The
// limit of 1 is the counterpart of the 2 in usableName, so a name accepted there ends the search
// for its device; change both together.
std::vector<std::string> unnamedDeviceAddresses(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) {
        std::string ip = tdl::trim(d.ip);
        if (!isIPv4(ip)) continue;
        int best = hostnameQuality(d.primaryHostname);
        for (const auto& h : d.hostnames) best = std::max(best, hostnameQuality(h));
        if (best <= 1) out.push_back(std::move(ip));
    }
    return out;
}

NameLookup::NameLookup(ScanSession& session, std::int64_t scanID, ScanSettings settings,
                       std::shared_ptr<EvidenceStore> store, NameLookupSeams seams)
    : session_(session),
      scanID_(scanID),
      settings_(std::move(settings)),
      store_(std::move(store)),
      seams_(std::move(seams)) {}

NameLookup::~NameLookup() = default;

void NameLookup::passDone() {
    {
        std::lock_guard lock(mu_);
        passPending_ = true;
    }
    wake_.notify_all();
}

void NameLookup::run(const tdl::Context& ctx) {
    std::stop_token token = ctx.token();
    while (session_.isActiveScan(scanID_)) {
        {
            std::unique_lock lock(mu_);
            if (!wake_.wait(lock, token, [&] { return passPending_; })) return;
            // Cleared before the lookup, so a pass that ends while it runs leads to another round.
            // Several passes ending meanwhile make one round, not several.
            passPending_ = false;
        }
        if (!lookUpOnce(ctx)) return;
    }
}

tdl::Status NameLookup::lookUpOnce(const tdl::Context& ctx) {
    std::vector<std::pair<const char*, const NameQuery*>> sources{{kSourceReverseDns, &seams_.reverseDns}};
    // The devices themselves are asked only outside office-safe mode.
    if (!settings_.officeSafeMode) {
        sources.emplace_back(kSourceNetbios, &seams_.netbios);
        sources.emplace_back(kSourceLlmnr, &seams_.llmnr);
    }
    const std::uint64_t revision = store_->revision();  // before the records: a later change asks again
    if (revision == lastRevision_) return ctx.err();
    lastRevision_ = revision;
    auto devices = mergeEvidenceRecords(store_->shared());
    std::map<std::string, std::string> macs;
    // When two devices share an address, emplace keeps the MAC of the first. The key is trimmed as
    // in unnamedDeviceAddresses, so that the lookup below finds it.
    for (const auto& d : devices) macs.emplace(tdl::trim(d.ip), d.mac);
    std::vector<Question> questions;
    for (const auto& ip : unnamedDeviceAddresses(devices)) {
        for (const auto& [source, query] : sources) {
            // An empty query function switches its source off. asked_ outlives the pass, so a
            // source is asked about an address once, even if that gave no name: two new addresses
            // and three sources make six questions, and none for them in the next pass.
            if (*query && asked_.insert(std::string(source) + "|" + ip).second) {
                questions.push_back({source, query, ip, macs[ip]});
            }
        }
    }
    if (questions.empty()) return ctx.err();

    struct Tally {
        int asked = 0, named = 0, failed = 0;
    };
    std::mutex tallyMu;
    std::map<std::string, Tally> tally;
    auto emitter = newDeviceListEmitter(session_, scanID_, store_, settings_);
    tdl::StartPacer pacer(settings_.requestsPerSecond);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            if (ctx.cancelled() || !session_.isActiveScan(scanID_)) return;
            // The shared counter hands each question to exactly one worker; a worker that draws an
            // index past the end is finished.
            size_t i = next.fetch_add(1);
            if (i >= questions.size()) return;
            const Question& q = questions[i];
            if (auto wait = pacer.reserve(); wait > tdl::StartPacer::Clock::duration::zero()) {
                if (!tdl::sleepFor(ctx, wait)) return;
            }
            auto answer = (*q.query)(ctx, q.ip, settings_.timeoutMs);
            std::string name = answer ? usableName(*answer) : std::string();
            {
                std::lock_guard lock(tallyMu);
                Tally& t = tally[q.source];
                ++t.asked;
                // A question cut off by a stop is not a failure of its source. A name, an empty
                // answer and an error together give asked=3 named=1 failed=1.
                if (!answer && !tdl::isCancelled(answer.error())) ++t.failed;
                if (!name.empty()) ++t.named;
            }
            if (!name.empty() && store_->add({nameRecord(q.source, q.ip, q.mac, name)})) emitter->schedule();
        }
    };
    {
        // A concurrency of zero or less counts as 1. With 5 questions and a concurrency of 2, no
        // more than 2 workers start.
        size_t workers = std::min({questions.size(), static_cast<size_t>(kMaxNameQuestionsInFlight),
                                   static_cast<size_t>(std::max(settings_.concurrency, 1))});
        // The jthreads join at the end of this block. Everything work captures by reference is
        // therefore still alive while they run, and the tally can be read without its lock
        // afterwards.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    }
    // Before the check for a stop, so that names already stored are not held back by it.
    emitter->flush();
    if (auto stopped = ctx.err(); !stopped) return stopped;
    for (const auto& [source, t] : tally) emitDiagnostic(source.c_str(), t.asked, t.named, t.failed);
    return {};
}

void NameLookup::emitDiagnostic(const char* source, int asked, int named, int failed) {
    tdl::Json d = diagnosticRecord(source, kNameLookupBackend, "name_lookup");
    // Decided by named alone: six questions that all failed still read "no_name", and only the
    // detail shows failed=6.
    d["outcome"] = named > 0 ? "named" : "no_name";
    d["detail"] =
        "asked=" + std::to_string(asked) + " named=" + std::to_string(named) + " failed=" + std::to_string(failed);
    emitServiceDiagnostic(session_, scanID_, d);
}

}  // namespace locator
