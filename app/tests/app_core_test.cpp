#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "platform/heap.hpp"
#include "session/emitters.hpp"
#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;
using locator::testing::RecordingShell;

namespace {

#ifdef _WIN32
constexpr const char* kPlatform = "windows";
#else
constexpr const char* kPlatform = "linux";
#endif

// What the heap keeps of freed memory instead of giving it back: glibc's free top; the
// Windows C runtime's free blocks.
#ifdef _WIN32
// The Windows heap keeps no block as large as a find's lists (they come from the system
// and go straight back): there is only the end to check.
constexpr size_t kKeptForFind = 0, kKeptWhileRunning = 0;
#else
constexpr size_t kKeptForFind = size_t{128} << 20, kKeptWhileRunning = size_t{32} << 20;
#endif
size_t keptHeapBytes() {
#ifdef _WIN32
    size_t kept = 0;
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK) {
        if (entry._useflag == _FREEENTRY) kept += entry._size;
    }
    return kept;
#else
    return mallinfo2().keepcost;
#endif
}

}  // namespace

TEST(AppMetadata, ManifestWithDefaults) {
    struct Case {
        const char* manifest;
        const char* name;
        const char* version;
    } cases[] = {
        {R"({"name":"tesk-device-locator","version":"1.0.0"})", "tesk-device-locator", "1.0.0"},
        {R"({"version":"2.1.0"})", "TESK Device Locator", "2.1.0"},
        {R"({"name":"","version":""})", "TESK Device Locator", "1.0.0"},
        {R"({"name":7,"version":null})", "TESK Device Locator", "1.0.0"},
        {"not json", "TESK Device Locator", "1.0.0"},
        {"", "TESK Device Locator", "1.0.0"},
    };
    for (const auto& c : cases) {
        auto m = loadAppMetadata(c.manifest);
        EXPECT_EQ(m.name, c.name) << c.manifest;
        EXPECT_EQ(m.version, c.version) << c.manifest;
    }
    App app(loadAppMetadata(R"({"name":"x","version":"9"})"));
    auto info = toJson(app.GetAppInfo());
    EXPECT_EQ(tdl::dumpCompact(info), std::string(R"({"name":"x","version":"9","platform":")") + kPlatform +
                                          R"(","arch":"amd64","electronVersion":""})");
}

TEST(AppScans, BookkeepingAcrossBeginStopAndReplace) {
    App app({"n", "v"});
    auto [id1, ctx1] = app.beginScan();
    EXPECT_EQ(id1, 1);
    EXPECT_TRUE(app.isActiveScan(id1));
    EXPECT_TRUE(app.ensureActiveScan(id1));

    auto [id2, ctx2] = app.beginScan();  // replaces the first
    EXPECT_EQ(id2, 2);
    EXPECT_TRUE(ctx1.cancelled());
    EXPECT_FALSE(app.isActiveScan(id1));
    auto err = app.ensureActiveScan(id1);
    ASSERT_FALSE(err);
    EXPECT_TRUE(tdl::isCancelled(err.error()));
    EXPECT_EQ(err.error().message(), "Scan cancelled");

    app.finishScan(id1);  // already replaced: the newer scan stays
    EXPECT_TRUE(app.isActiveScan(id2));
    app.finishScan(id2);
    EXPECT_FALSE(app.isActiveScan(id2));
    EXPECT_FALSE(ctx2.cancelled());  // finishing does not cancel

    app.stopActiveScan();  // nothing active: no change
    auto [id3, ctx3] = app.beginScan();
    EXPECT_EQ(id3, 3);
    app.stopActiveScan();
    EXPECT_TRUE(ctx3.cancelled());
    EXPECT_FALSE(app.isActiveScan(id3));
}

// Emissions keep freed megabytes in the heap while a find runs; the last find to end
// gives them back.
TEST(AppScans, FinishingTheLastScanReturnsTheKeptHeap) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer brings its own allocator";
#else
    keepLargeBlocksInHeap();
    App app({"n", "v"});
    auto [first, firstCtx] = app.beginScan();
    EXPECT_GE(keptHeapBytes(), kKeptForFind);  // the room kept for the find's lists
    auto [second, secondCtx] = app.beginScan();
    {
        std::vector<std::unique_ptr<char[]> > blocks;
        for (int i = 0; i < 64; ++i) {
            blocks.emplace_back(new char[1 << 20]);
            std::memset(blocks.back().get(), 1, 1 << 20);
        }
    }
    EXPECT_GE(keptHeapBytes(), kKeptWhileRunning);
    app.finishScan(first);  // replaced long ago: the running find still needs the heap
    EXPECT_GE(keptHeapBytes(), kKeptWhileRunning);
    app.finishScan(second);
    EXPECT_LT(keptHeapBytes(), size_t{1} << 20);
#endif
}

TEST(AppScans, ScanContextsDeriveFromTheShell) {
    App app({"n", "v"});
    auto shell = std::make_shared<RecordingShell>();
    app.startup(shell);
    auto [id, ctx] = app.beginScan();
    shell->ctx.cancel();
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_FALSE(app.isActiveScan(id));  // a cancelled context is no longer active
}

TEST(AppScans, IdentifiersAreUniqueUnderConcurrency) {
    App app({"n", "v"});
    std::vector<std::int64_t> ids(400);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) ids[t * 100 + i] = app.beginScan().first;
            });
        }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 400);
}

TEST(ScanEvents, EnvelopeOmissionRulesAndDropBeforeStartup) {
    App app({"n", "v"});
    ScanEvent early;
    early.scanId = 1;
    early.type = "done";
    app.emitScanEvent(early);  // no shell yet: dropped without harm

    auto shell = std::make_shared<RecordingShell>();
    app.startup(shell);
    ScanEvent devices;
    devices.scanId = 7;
    devices.type = "devices";
    devices.devices = tdl::Json::array();
    app.emitScanEvent(devices);
    ScanEvent desc;
    desc.scanId = 7;
    desc.type = "progress";
    desc.progress = ScanProgress{};
    desc.progress->descriptionTotal = 4;
    app.emitScanEvent(desc);
    ScanEvent err;
    err.scanId = 7;
    err.type = "error";
    err.error = "Select <b>one</b>";
    app.emitScanEvent(err);

    ASSERT_EQ(shell->events.size(), 3u);
    EXPECT_EQ(shell->events[0].first, "scanner:event");
    EXPECT_EQ(tdl::dumpCompact(shell->events[0].second), R"({"scanId":7,"type":"devices"})");
    EXPECT_EQ(tdl::dumpCompact(shell->events[1].second),
              R"({"scanId":7,"type":"progress","progress":{"completed":0,"total":0,"descriptionTotal":4}})");
    EXPECT_EQ(shell->events[2].second["error"], "Select <b>one</b>");
}

TEST(ScanEvents, DeviceListTextEqualsTheEnvelopes) {
    Device a;
    a.name = "A & B";
    a.ip = "10.0.0.2";
    a.openPorts = {80};
    for (const auto& devices : {std::vector<Device>{}, std::vector<Device>{a, Device{}}}) {
        ScanEvent e;
        e.scanId = 7;
        e.type = "devices";
        e.devices = tdl::Json::array();
        for (const auto& d : devices) e.devices.push_back(tdl::Json(d));
        EXPECT_EQ(deviceListEventJson(7, devices), scanEventJson(std::move(e)));
    }
}

TEST(Emitters, BurstOfSchedulesFlushesOnceAfterTheDelay) {
    std::atomic<int> flushes{0};
    std::atomic<std::chrono::steady_clock::duration::rep> firstAt{0};
    auto start = std::chrono::steady_clock::now();
    // The delay is long beside the burst, so that a busy machine cannot stretch the
    // burst past it.
    BufferedEmitter e(std::chrono::milliseconds(600), [&] {
        if (flushes++ == 0) firstAt = (std::chrono::steady_clock::now() - start).count();
    });
    for (int i = 0; i < 5; ++i) {
        e.schedule();
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(flushes.load(), 1);
    auto at = std::chrono::steady_clock::duration(firstAt.load());
    EXPECT_GE(at, 590ms);
    EXPECT_LT(at, 1000ms);

    e.flush();  // nothing pending: nothing called
    EXPECT_EQ(flushes.load(), 1);
    e.schedule();
    e.flush();  // a direct flush sends at once and disarms the timer
    EXPECT_EQ(flushes.load(), 2);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(flushes.load(), 2);
}

TEST(Emitters, DestroyedEmitterNeverFlushesLater) {
    std::atomic<int> flushes{0};
    {
        BufferedEmitter e(std::chrono::milliseconds(50), [&] { ++flushes; });
        e.schedule();
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(flushes.load(), 0);
}

TEST(Emitters, RangeProgressCapsAndForcesTheLastStep) {
    App app({"n", "v"});
    auto shell = std::make_shared<RecordingShell>();
    app.startup(shell);
    {
        RangeProgressReporter r(app, 5, 5, 1, 1200);
        for (int i = 0; i < 7; ++i) r.targetComplete();
        r.markComplete();
    }
    auto events = shell->payloads();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(
        tdl::dumpCompact(events.front()),
        R"({"scanId":5,"type":"progress","progress":{"completed":0,"total":5,"pass":1,"passes":1,"plannedDurationMs":1200,"rangeProbe":true}})");
    // Unforced steps within 100 ms are dropped; reaching the total is always sent.
    EXPECT_EQ(events[events.size() - 2]["progress"]["completed"], 5);
    EXPECT_EQ(events.back()["progress"]["tcpProbeComplete"], true);
    EXPECT_EQ(events.back()["progress"]["completed"], 5);
    EXPECT_LE(events.size(), 4u);
}

TEST(BoundOperations, UnknownNamesAndArguments) {
    App app({"n", "v"});
    BoundOperations ops(app);
    auto missing = ops.call("Bogus", tdl::Json::array());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing backend method: Bogus");
    EXPECT_TRUE(ops.call("StopStreamingScan", tdl::Json::array()));
    EXPECT_TRUE(ops.call("GetAppInfo", tdl::Json("not an array")));
    EXPECT_TRUE(argumentAt(tdl::Json::array({1}), 3).is_null());
}
