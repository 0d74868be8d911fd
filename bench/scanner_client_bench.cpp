// The cost of talking to the helper, and how fast a stop clears it away.
//
//   bench_scanner_client SCANNER
//
// round trip: runScannerJSON(["interfaces"]) (spawn, run, read, decode) against the bare
//             run of the same helper command (spawn and wait), medians of 40 runs each.
//             "interfaces" only lists this machine's interfaces: nothing is sent.
// stop:       a stand-in helper that has started a child of its own and waits; the time
//             from cancelling its context until the run has returned and no process of
//             its group is left, median of 20 runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "scan/scanner_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double bareRun(const std::string& scanner) {
    const char* argv[] = {scanner.c_str(), "interfaces", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, scanner.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    auto took = ms(Clock::now() - start);
    posix_spawn_file_actions_destroy(&actions);
    return took;
}

// No live process is left in the group. An orphaned grandchild that was killed stays a
// zombie until the machine's init reaps it, which is not ours to wait for.
bool groupGone(pid_t pgid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z') return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCANNER\n", argv[0]);
        return 2;
    }
    const std::string scanner = std::filesystem::absolute(argv[1]).string();
    locator::setScannerPathResolver([scanner]() -> tdl::Result<std::string> { return scanner; });

    std::vector<double> bare, client;
    for (int i = 0; i < 40; ++i) {
        bare.push_back(bareRun(scanner));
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

    // A helper that reports its group, starts a child and waits.
    auto dir = std::filesystem::temp_directory_path() / ("tdl-stop-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto script = dir / "helper";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '{\"type\":\"pgid\",\"count\":%s}\\n' \"$(ps -o pgid= $$ | tr -d ' ')\"\n"
                             "sleep 60 &\nsleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    locator::setScannerPathResolver([s = script.string()]() -> tdl::Result<std::string> { return s; });

    std::vector<double> stops;
    for (int i = 0; i < 20; ++i) {
        tdl::Context ctx = tdl::Context::background();
        std::atomic<pid_t> pgid{0};
        std::jthread run([&] {
            (void)locator::runScannerStream(ctx, {"stream"},
                                            [&](const locator::ScannerStreamEnvelope& e) -> tdl::Status {
                                                if (e.type == "pgid") pgid = e.count;
                                                return {};
                                            });
        });
        while (pgid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the child start
        auto start = Clock::now();
        ctx.cancel();
        run.join();
        while (!groupGone(pgid)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        stops.push_back(ms(Clock::now() - start));
    }
    std::filesystem::remove_all(dir);
    std::printf("stop to all helpers gone: median %.2f ms, worst %.2f ms (target < 200 ms)\n", median(stops),
                *std::max_element(stops.begin(), stops.end()));
    return 0;
}
