#include "scan/scanner_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "scan/scanner_payload.hpp"
#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using locator::testing::FakeHelper;
using locator::testing::processGone;
using locator::testing::ScopedEnv;
using locator::testing::TempDir;

TEST(ScannerPayload, UnpacksOnceAndReplacesThroughATemporaryFile) {
    TempDir cache;
    std::string payload(100000, 'x');
    auto first = extractEmbeddedScanner(payload, "scanner", utf8Path(cache.path));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, utf8Path(cache.path / "TESKDeviceLocator" / "scanner" / *payloadDigest(payload) / "scanner"));
    EXPECT_EQ(payloadDigest(payload)->size(), 16u);
#ifndef _WIN32  // Windows has its access list instead (files_windows_test.cpp)
    struct stat st {};
    ASSERT_EQ(stat(first->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

    // Same size: reused as it is (content is not compared).
    std::ofstream(*first, std::ios::binary | std::ios::trunc) << std::string(100000, 'y');
    EXPECT_EQ(*extractEmbeddedScanner(payload, "scanner", utf8Path(cache.path)), *first);
    EXPECT_EQ(std::ifstream(*first).get(), 'y');
    // Another size: replaced, with no temporary file left behind.
    std::ofstream(*first, std::ios::binary | std::ios::trunc) << "short";
    ASSERT_TRUE(extractEmbeddedScanner(payload, "scanner", utf8Path(cache.path)));
    EXPECT_EQ(fs::file_size(*first), 100000u);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(*first).parent_path()), fs::directory_iterator()), 1);

    EXPECT_EQ(extractEmbeddedScanner("", "scanner", utf8Path(cache.path)).error().message(),
              "embedded scanner payload is empty");
    std::ofstream(cache.path / "file") << "x";
    auto blocked = extractEmbeddedScanner(payload, "scanner", utf8Path(cache.path / "file"));
    ASSERT_FALSE(blocked);
    // What failed and where, in words the page can show.
    const std::string where = utf8Path(cache.path / "file" / "TESKDeviceLocator" / "scanner");
    EXPECT_EQ(blocked.error().message().rfind("Cannot write the helper to " + where + ": ", 0), 0u)
        << blocked.error().message();
}

TEST(ScannerPayload, FallbacksWhenUnpackingFails) {
    TempDir places;
    fs::create_directories(places.path / "bin" / "scanner");
    const fs::path helper = places.path / "bin" / "scanner" / kScannerFileName;
    std::ofstream(helper) << "#!/bin/sh\n";
    FallbackPlaces p;
    p.environmentPath = utf8Path(places.path);  // a directory: skipped
    p.executableDir = utf8Path(places.path / "bin");
#ifdef _WIN32
    // The known folder cannot be moved from here: an empty payload is never unpacked.
    const std::string payload;
#else
    ScopedEnv cache("XDG_CACHE_HOME", helper.c_str());  // not a directory: unpacking fails
    const std::string payload = "payload";
#endif
    auto found = resolveScannerPath(payload, p);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, utf8Path(helper));
    p.executableDir.clear();
    EXPECT_EQ(resolveScannerPath("", p).error().message(), kScannerNotFound);

    // A helper planted where the program happens to be started from is never run.
    TempDir planted;
    for (const fs::path& dir : {planted.path / "scanner" / "bin", planted.path / "a" / "b" / "scanner" / "bin"}) {
        fs::create_directories(dir);
        std::ofstream(dir / kScannerFileName) << "#!/bin/sh\n";
    }
    const fs::path before = fs::current_path();
    fs::current_path(planted.path / "a" / "b");
    FallbackPlaces here = currentFallbackPlaces();
    here.environmentPath.clear();
    here.executableDir = utf8Path(places.path);  // nothing beside the program
    auto none = resolveScannerPath("", here);
    fs::current_path(before);
    ASSERT_FALSE(none) << *none;
    EXPECT_EQ(none.error().message(), kScannerNotFound);
}

TEST(ScannerClient, OneShotResultsAndFailures) {
    {
        FakeHelper h(R"(out {"interfaces":[{"name":"lab0","ip":"198.18.1.1","cidr":"198.18.1.0/24"}]}\n)");
        auto r = runScannerJSON(tdl::Context::background(), {"interfaces"});
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->interfaces.size(), 1u);
        EXPECT_EQ(r->interfaces[0].cidr, "198.18.1.0/24");
        EXPECT_TRUE(r->devices.empty());
    }
    {
        FakeHelper h("err boom\\n\nexit 1");
        EXPECT_EQ(runScannerJSON(tdl::Context::background(), {"interfaces"}).error().message(), "boom");
    }
    {
        FakeHelper h("exit 3");
        EXPECT_EQ(runScannerJSON(tdl::Context::background(), {"interfaces"}).error().message(), "exit status 3");
    }
    {
        FakeHelper h("out {not json\\n");
        auto r = runScannerJSON(tdl::Context::background(), {"interfaces"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("decode scanner output", 0), 0u);
    }
}

TEST(ScannerClient, AStuckInterfaceListEndsWithAnError) {
    FakeHelper h("sleep 30000");
    const auto started = std::chrono::steady_clock::now();
    auto r = listInterfaces(tdl::Context::background(), std::chrono::milliseconds(1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The scanner did not list the network interfaces within 1 s.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ScannerClient, StreamSkipsBlankLinesAndPassesRecords) {
    FakeHelper h(
        R"(out {"type":"interfaces","interfaces":[{"name":"lab0","ip":"198.18.1.1","cidr":"198.18.1.0/24"}]}\r\n\n   \n
out {"type":"device","device":{"ip":"198.18.1.20","mac":"02:7B:3D:00:00:01","extra":[1,2]}}\n
out {"type":"serviceDiscoveryDiagnostic","diagnostic":{"stage":"packet_received"}}\n
out {"type":"done","count":1})");
    std::vector<std::string> types;
    std::string ip, stage;
    auto r =
        runScannerStream(tdl::Context::background(), {"stream"}, [&](const ScannerStreamEnvelope& e) -> tdl::Status {
            types.push_back(e.type);
            if (e.device) ip = e.device->ip;
            if (!e.diagnostic.empty()) stage = tdl::Json::parse(e.diagnostic).value("stage", "");
            return {};
        });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(types, (std::vector<std::string>{"interfaces", "device", "serviceDiscoveryDiagnostic", "done"}));
    EXPECT_EQ(ip, "198.18.1.20");
    EXPECT_EQ(stage, "packet_received");
}

// Diagnostics in the helper's own shape are passed on as text; anything else, or text
// unfit to embed as it is, goes through a tree and comes out in the compact form.
TEST(ScannerClient, DiagnosticLinesArePassedOnAsCompactObjects) {
    struct Case {
        const char* line;
        const char* diagnostic;  // nullptr: the line is refused
    } cases[] = {
        {R"({"type":"serviceDiscoveryDiagnostic","diagnostic":{"stage":"a","n":[1,{"x":null}]}})",
         R"({"stage":"a","n":[1,{"x":null}]})"},
        {R"({"type":"serviceDiscoveryDiagnostic","diagnostic":{"detail":"a b","ip":"fe80::1"}})",
         R"({"detail":"a b","ip":"fe80::1"})"},
        // Another member order or spacing (a carriage return would end an event-stream
        // line): the tree path, same object.
        {"{\"type\":\"serviceDiscoveryDiagnostic\",\"diagnostic\":{\"a\":1,\r\"b\":2}}", R"({"a":1,"b":2})"},
        {R"({"diagnostic": {"stage" : "a"}, "type":"serviceDiscoveryDiagnostic"})", R"({"stage":"a"})"},
        // Characters a page must not see raw are escaped.
        {R"({"type":"serviceDiscoveryDiagnostic","diagnostic":{"detail":"<b>&"}})",
         R"({"detail":"\u003cb\u003e\u0026"})"},
        // Not an object, or broken: no diagnostic, or an error as for any broken line.
        {R"({"type":"serviceDiscoveryDiagnostic","diagnostic":[1]})", ""},
        {R"({"type":"serviceDiscoveryDiagnostic","diagnostic":{"stage":"a"}})"
         "}",
         nullptr},
        {"{\"type\":\"serviceDiscoveryDiagnostic\",\"diagnostic\":{\"d\":\"\xff\"}}", nullptr},
        {R"({"type":"serviceDiscoveryDiagnostic","diagnostic":{"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})",
         nullptr},
    };
    for (const auto& c : cases) {
        auto env = decodeStreamEnvelope(c.line);
        if (c.diagnostic == nullptr) {
            EXPECT_FALSE(env) << c.line;
            continue;
        }
        ASSERT_TRUE(env) << c.line << ": " << env.error().message();
        EXPECT_EQ(env->type, "serviceDiscoveryDiagnostic") << c.line;
        EXPECT_EQ(env->diagnostic, c.diagnostic) << c.line;
    }
}

// A line over the limit (a hostile peer's records, say) is dropped with a diagnostic;
// the lines around it, and the run, go on.
TEST(ScannerClient, StreamSkipsOversizedLines) {
    FakeHelper h(R"(out {"type":"device","device":{"ip":"198.18.1.20"}}\n
flood 1100000 a
out \n
out {"type":"device","device":{"ip":"198.18.1.21"}}\n
flood 3000000 b)");
    std::vector<std::string> seen;
    auto r =
        runScannerStream(tdl::Context::background(), {"stream"}, [&](const ScannerStreamEnvelope& e) -> tdl::Status {
            if (e.device) seen.push_back(e.device->ip);
            if (!e.diagnostic.empty()) {
                auto d = tdl::Json::parse(e.diagnostic);
                EXPECT_EQ(e.type, "serviceDiscoveryDiagnostic");
                EXPECT_EQ(d.value("stage", ""), "backend_note");
                EXPECT_EQ(d.value("reason", ""), "scanner_line_too_long");
                seen.push_back(d.value("detail", ""));
            }
            return {};
        });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "198.18.1.20", "skipped a scanner output line of 1100000 bytes (limit 1 MiB)", "198.18.1.21",
                        "skipped a scanner output line of 3000000 bytes (limit 1 MiB)"}));
}

namespace {

// The helper's pid and its grandchild's (0 if it started none), as the step pidfile
// wrote them.
std::pair<long long, long long> helperPids(const fs::path& file) {
    long long helper = 0, grandchild = 0;
    std::ifstream(file) >> helper >> grandchild;
    return {helper, grandchild};
}

// Killed with its group: the helper is reaped at once, the rest go a moment later.
bool goneSoon(long long pid) {
    for (int i = 0; i < 200 && !processGone(pid); ++i) std::this_thread::sleep_for(10ms);
    return processGone(pid);
}

}  // namespace

TEST(ScannerClient, StreamFailuresKillTheHelper) {
    struct Case {
        const char* what;
        std::string steps;
        const char* error;  // prefix of the expected message
    } cases[] = {
        // What the helper started goes with it.
        {"bad line", "grandchild\npidfile PIDFILE\nout {\"type\":\\n\nsleep 30000", "decode scanner output"},
        {"exit with message", "pidfile PIDFILE\nerr no matching interfaces found\\n\nexit 1",
         "no matching interfaces found"},
    };
    for (const auto& c : cases) {
        TempDir pidDir;
        std::string steps = c.steps;
        steps.replace(steps.find("PIDFILE"), 7, utf8Path(pidDir.path / "pid"));
        FakeHelper h(steps);
        auto start = std::chrono::steady_clock::now();
        auto r = runScannerStream(tdl::Context::background(), {"stream"}, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.what << ": " << r.error().message();
        auto [helper, grandchild] = helperPids(pidDir.path / "pid");
        ASSERT_GT(helper, 0);
        EXPECT_TRUE(processGone(helper)) << c.what;
        if (grandchild != 0) {
            EXPECT_TRUE(goneSoon(grandchild)) << c.what;
        }
    }
}

TEST(ScannerClient, HandlerErrorAndCancellationStopTheRun) {
    FakeHelper h("out {\"type\":\"device\",\"device\":{}}\\n\nsleep 50\nloop");
    int seen = 0;
    auto r = runScannerStream(tdl::Context::background(), {"stream"}, [&](const ScannerStreamEnvelope&) -> tdl::Status {
        if (++seen == 3) return tdl::fail(tdl::Error::cancelled());
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(tdl::isCancelled(r.error()));
    EXPECT_EQ(seen, 3);

    // A grandchild holding the output open: only a kill of the whole group ends the read.
    TempDir pidDir;
    const fs::path pidFile = pidDir.path / "pid";
    FakeHelper quiet("grandchild\npidfile " + utf8Path(pidFile) + "\nsleep 30000");
    auto ctx = tdl::Context::background();
    std::atomic<std::chrono::steady_clock::time_point> stoppedAt{};
    std::jthread stopper([&] {
        for (int i = 0; i < 1000 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        stoppedAt = std::chrono::steady_clock::now();
        ctx.cancel();
    });
    auto stopped = runScannerStream(ctx, {"stream"}, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt.load(), 2s);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "Scan cancelled");
    auto [helper, grandchild] = helperPids(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(processGone(helper));
    EXPECT_TRUE(goneSoon(grandchild));
}

TEST(ScannerClient, ScanSelectedRunsOncePerDistinctName) {
    FakeHelper h("log\nout {\"interfaces\":[],\"devices\":[]}");
    ASSERT_TRUE(scanSelected(tdl::Context::background(), {"eth0", " eth0 ", "", "eth1"}));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{"scan --interface eth0", "scan --interface eth1"}));
    fs::remove(h.log());
    ASSERT_TRUE(scanSelected(tdl::Context::background(), {" "}));
    EXPECT_EQ(h.calls(), std::vector<std::string>{"scan --all"});
}

TEST(ScannerClient, MergesAndSelection) {
    std::vector<InterfaceInfo> a{{"eth1", "10.0.0.9", "10.0.0.0/24"}, {"eth0", "10.0.1.5", "10.0.1.0/24"}};
    std::vector<InterfaceInfo> b{{"eth0", "10.0.1.5", "10.0.1.0/24"}, {"eth0", "10.0.1.10", "10.0.1.0/24"}};
    auto m = mergeInterfaces(a, b);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].ip, "10.0.1.10");  // byte-wise text order
    EXPECT_EQ(m[2].name, "eth1");

    Device d1, d2, d3;
    d1.interfaceName = d2.interfaceName = d3.interfaceName = "eth0";
    d1.ip = d2.ip = "10.0.0.10";
    d1.mac = "AA:00:00:00:00:01";
    d2.mac = "AA:00:00:00:00:02";
    d3.ip = "10.0.0.9";
    auto devices = mergeDevices({d1}, {d2, d3, d1});
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].ip, "10.0.0.9");  // numeric address order

    EXPECT_EQ(selectInterfaceInfo(a, {" ", ""}), a);
    EXPECT_TRUE(selectInterfaceInfo(a, {"wlan9"}).empty());
    EXPECT_EQ(selectInterfaceInfo(a, {"eth0"}).size(), 1u);
}
