// The cost of talking to the helper, and how fast a stop clears it away.
//
//   bench_scanner_client SCANNER
//
// round trip: runScannerJSON(["interfaces"]) (spawn, run, read, decode) against the bare
//             run of the same helper command (spawn and wait), medians of 40 runs each.
//             "interfaces" only lists this machine's interfaces: nothing is sent.
// stop:       a stand-in helper that has started a child of its own and waits; the time
//             from cancelling its context until the run has returned and nothing it
//             started is left, median of 20 runs.
#include "scanner_client_bench.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scan/scanner_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (int code = bench::runAsStandIn(argc, argv); code >= 0) return code;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCANNER\n", argv[0]);
        return 2;
    }
    const std::string scanner = std::filesystem::absolute(argv[1]).string();
    locator::setScannerPathResolver([scanner]() -> tdl::Result<std::string> { return scanner; });

    std::vector<double> bare, client;
    for (int i = 0; i < 40; ++i) {
        bare.push_back(bench::bareRun(scanner));
        auto start = Clock::now();
        auto r = locator::runScannerJSON(tdl::Context::background(), {"interfaces"});
        client.push_back(ms(Clock::now() - start));
        if (!r) {
            std::fprintf(stderr, "runScannerJSON failed: %s\n", r.error().message().c_str());
            return 1;
        }
    }
    std::printf(
        "round trip runScannerJSON([interfaces]): median %.2f ms (bare helper run %.2f ms, overhead %.2f ms; target < "
        "15 ms)\n",
        median(client), median(bare), median(client) - median(bare));

    auto dir = std::filesystem::temp_directory_path() /
               ("tdl-stop-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    const std::string helper = bench::makeStandInHelper(dir, std::filesystem::absolute(argv[0]).string());
    locator::setScannerPathResolver([helper]() -> tdl::Result<std::string> { return helper; });

    std::vector<double> stops;
    for (int i = 0; i < 20; ++i) {
        tdl::Context ctx = tdl::Context::background();
        std::atomic<int> reported{0};
        std::jthread run([&] {
            (void)locator::runScannerStream(ctx, {"stream"},
                                            [&](const locator::ScannerStreamEnvelope& e) -> tdl::Status {
                                                if (e.type == "pgid") reported = static_cast<int>(e.count);
                                                return {};
                                            });
        });
        while (reported == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the child settle
        const bool seenRunning = !bench::helpersGone(reported);
        auto start = Clock::now();
        ctx.cancel();
        run.join();
        if (!seenRunning) {
            std::fprintf(stderr, "the stand-in's child %d was not seen running: the stop figure would mean nothing\n",
                         reported.load());
            return 1;
        }
        while (!bench::helpersGone(reported)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        stops.push_back(ms(Clock::now() - start));
    }
    std::filesystem::remove_all(dir);
    std::printf("stop to all helpers gone: median %.2f ms, worst %.2f ms (target < 200 ms)\n", median(stops),
                *std::max_element(stops.begin(), stops.end()));
    return 0;
}
