// Peak memory of the identity fetch while eight hostile devices on loopback answer every
// page with a chunked body whose trailer lines never end, as fast as they can write, for
// the fetch's whole time window (connect timeout plus read budget). Eight fetch threads
// run the real fetch function in parallel, each starting a new fetch as soon as one ends,
// until the window is over. Prints the process's peak resident size (VmHWM) before and
// after, and what the devices wrote.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evidence/identity_rules.hpp"
#include "probe/http_fetch.hpp"
#include "session/scan_session.hpp"

namespace {

using namespace locator;
using asio::ip::tcp;

constexpr int kDevices = 8;

class BenchSession final : public ScanSession {
public:
    void emitScanEvent(ScanEvent) override {}
    void emitUnifiedDevices(std::int64_t, const EvidenceStore&, const ScanSettings&) override {}
    bool isActiveScan(std::int64_t) const override { return true; }
    tdl::Status ensureActiveScan(std::int64_t) const override { return {}; }
    const TeskIdentityRules& rules() const override { return rules_; }
    std::string userAgent() const override { return "TESK Device Locator/bench"; }

private:
    TeskIdentityRules rules_ = defaultTeskIdentityRules();
};

// Answers every connection with a chunked 200 whose body ends at once and whose trailer
// lines then never do; one connection at a time, as its one fetcher makes them.
class TrailerFlood {
public:
    TrailerFlood() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        for (int i = 0; i < 1024; ++i) {
            std::string line = "X-Trailer-" + std::to_string(i) + ": " + std::string(50, 'a') + "\r\n";
            lines_ += line;
        }
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~TrailerFlood() {
        stopping_ = true;
        asio::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    unsigned long long written() const { return written_; }

private:
    void acceptLoop() {
        while (!stopping_) {
            tcp::socket socket(io_);
            asio::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            serve(socket);
        }
    }
    void serve(tcp::socket& socket) {
        asio::error_code ec;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec) return;
            request.append(buf, n);
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\n";
        asio::write(socket, asio::buffer(head), ec);
        while (!ec && !stopping_) {
            size_t n = asio::write(socket, asio::buffer(lines_), ec);
            if (!ec) written_ += n;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string lines_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned long long> written_{0};
    std::thread thread_;
};

// VmHWM of /proc/self/status in MB.
double peakRSSMB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        std::string rest;
        std::getline(status, rest);
    }
    return 0;
}

}  // namespace

int main() {
    BenchSession session;
    std::vector<std::unique_ptr<TrailerFlood>> devices;
    for (int i = 0; i < kDevices; ++i) devices.push_back(std::make_unique<TrailerFlood>());
    // One warm-up fetch from a closed port: libcurl and TLS set up before the baseline.
    auto ctx = tdl::Context::background();
    (void)fetchHTTPIdentityPage(session, ctx, "http", "127.0.0.1", 1, kMinIdentityTimeoutMS, "/");
    const double before = peakRSSMB();

    const auto window = std::chrono::milliseconds(kMinIdentityTimeoutMS + kIdentityReadBudgetMS);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> fetches{0};
    std::mutex outcomesMu;
    std::map<std::string, int> outcomes;
    {
        std::vector<std::jthread> fetchers;
        for (int i = 0; i < kDevices; ++i) {
            fetchers.emplace_back([&, port = devices[static_cast<size_t>(i)]->port()] {
                while (std::chrono::steady_clock::now() - start < window) {
                    auto page =
                        fetchHTTPIdentityPage(session, ctx, "http", "127.0.0.1", port, kMinIdentityTimeoutMS, "/");
                    ++fetches;
                    std::string outcome = !page                    ? "an error"
                                          : !page->refused.empty() ? "\"" + page->refused + "\""
                                                                   : "status " + std::to_string(page->status);
                    std::lock_guard lock(outcomesMu);
                    ++outcomes[outcome];
                }
            });
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double after = peakRSSMB();
    unsigned long long written = 0;
    for (auto& d : devices) written += d->written();
    devices.clear();

    std::printf("identity fetch memory: %d hostile devices (endless chunked trailers), %.1f s, %d fetches\n", kDevices,
                elapsed, fetches.load());
    for (const auto& [outcome, n] : outcomes) std::printf("  %d fetches ended with %s\n", n, outcome.c_str());
    std::printf("  the devices wrote %.1f MB into their sockets (most never read: each fetch stops at its bound)\n",
                static_cast<double>(written) / (1024.0 * 1024.0));
    std::printf("  peak RSS before the fetches %.1f MB, after %.1f MB (growth %.1f MB; limit 100 MB)\n", before, after,
                after - before);
    return after < 100.0 ? 0 : 1;
}
