// The model part of one device-list emission: take the store's shared records, build the
// devices (MergeEvidenceRecords; MergePlainRecords from copied records), and with the
// find filters and the diagnostic summary as the application runs them (EmissionModel).
// Evidence is shaped like a busy scan, ten records per device: every device seen by the
// ARP cache on two interfaces, most announcing several DNS-SD services (some with their
// MAC), probed on passes with different open ports, and identified from web pages.
// MergeSharedTitle is the hard case for the indexes: every device first named by the
// same page title without a MAC, then given its MAC by the ARP cache.
//
//   bench_evidence                      all figures
//   bench_evidence --benchmark_filter=Emission
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "evidence/device_builder.hpp"
#include "evidence/diagnostic_summary.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/filters.hpp"
#include "evidence/identity_rules.hpp"
#include "platform/heap.hpp"
#include "session/scan_event.hpp"

namespace {

using namespace locator;

std::string two(int v) {
    static const char* hex = "0123456789abcdef";
    return {hex[(v >> 4) & 0xF], hex[v & 0xF]};
}

std::string ipOf(int d) {
    return "10." + std::to_string(d / 62500) + "." + std::to_string((d / 250) % 250) + "." +
           std::to_string(d % 250 + 1);
}

std::string macOf(int d, bool maker) {
    std::string oui = maker ? "02:7b:3d" : "3c:" + two(d * 7) + ":" + two(d * 13);
    return oui + ":" + two(d >> 16) + ":" + two(d >> 8) + ":" + two(d);
}

std::string timeAt(int second) {
    int m = (second / 60) % 60, s = second % 60;
    return "2026-06-05T10:" + std::string(m < 10 ? "0" : "") + std::to_string(m) + ":" +
           std::string(s < 10 ? "0" : "") + std::to_string(s) + "Z";
}

// About records/devices records: ten per device on average.
std::vector<EvidenceRecord> realisticEvidence(int devices) {
    std::mt19937 rng(20260605);
    std::vector<EvidenceRecord> arp, services, probes, pages;
    static const char* types[] = {"_http._tcp", "_device-info._tcp", "_workstation._tcp", "_tesk-config._tcp"};
    for (int d = 0; d < devices; ++d) {
        bool maker = d % 3 == 0;
        bool announces = d % 5 < 3;
        std::string ip = ipOf(d), mac = macOf(d, maker);
        std::string host = "unit-" + std::to_string(d) + ".local";

        for (const char* iface : {"eth0", "eth1"}) {
            EvidenceRecord r;
            r.source = "arp_cache";
            r.ip = ip;
            r.mac = mac;
            std::replace(r.mac.begin(), r.mac.end(), ':', '-');
            r.confidence = "high";
            r.timestamp = timeAt(d % 600);
            r.interfaceName = iface;
            r.subnet = "10.0.0.0/16";
            r.vendor = maker ? "TESK" : "";
            r.status = "complete";
            arp.push_back(std::move(r));
        }
        int serviceRecords = announces ? 5 : 0;
        for (int s = 0; s < serviceRecords; ++s) {
            EvidenceRecord r;
            r.source = s == 4 ? "dns_sd" : "passive_service";
            r.ip = ip;
            if (s % 2 == 0) r.mac = mac;
            r.hostname = host;
            r.hostnames = {host};
            ServiceRecord svc{"Unit " + std::to_string(d), types[s % 4], "local", host, ip, 80 + s, {}, r.source,
                              timeAt(d % 600 + s)};
            if (s == 1) svc.txt = {{"model", "4711G2"}, {"serial", std::to_string(100000 + d)}};
            r.services = {svc.type};
            r.serviceRecords = {svc};
            r.confidence = "medium";
            r.timestamp = timeAt(d % 600 + s);
            r.interfaceName = "eth0";
            r.subnet = "10.0.0.0/16";
            r.status = "partial";
            services.push_back(std::move(r));
        }
        int probePasses = announces ? 2 : 4;
        for (int p = 0; p < probePasses; ++p) {
            EvidenceRecord r;
            r.source = "tcp_probe";
            r.ip = ip;
            r.openPorts = p == 0 ? std::vector<int>{80, 443} : std::vector<int>{80, 443, 8080 + p};
            r.confidence = "low";
            r.timestamp = timeAt(d % 600 + 30 + p);
            r.status = "partial";
            probes.push_back(std::move(r));
        }
        int pageCount = announces ? 1 : 4;
        for (int p = 0; p < pageCount; ++p) {
            EvidenceRecord r;
            r.source = "http_identity";
            r.ip = ip;
            r.mac = maker ? mac : "";
            r.hostname =
                p == 0 ? (maker ? "TESK 4711" : "Login") : "unit-" + std::to_string(d) + "-" + std::to_string(p);
            r.openPorts = {80};
            r.confidence = maker ? "high" : "medium";
            r.timestamp = timeAt(d % 600 + 60 + p);
            r.product = maker ? (d % 2 ? "4711G2" : "TESK Device") : "";
            if (maker && d % 4 == 1) r.productDescription = "TESK 4711 second generation";
            r.status = maker ? "complete" : "partial";
            pages.push_back(std::move(r));
        }
    }
    // Providers report concurrently: service announcements come in no particular order.
    std::shuffle(services.begin(), services.end(), rng);
    std::vector<EvidenceRecord> all;
    for (auto* part : {&arp, &services, &probes, &pages}) {
        for (auto& r : *part) all.push_back(std::move(r));
    }
    return all;
}

// Every device first seen by its web page under the same title, without a MAC; the ARP
// cache adds the MACs later, so every device moves between name indexes.
std::vector<EvidenceRecord> sharedTitleEvidence(int devices) {
    std::vector<EvidenceRecord> all;
    for (int d = 0; d < devices; ++d) {
        EvidenceRecord r;
        r.source = "http_identity";
        r.ip = ipOf(d);
        r.hostname = "TESK 4711";
        r.product = "4711";
        r.timestamp = timeAt(d % 600);
        all.push_back(std::move(r));
    }
    for (int d = 0; d < devices; ++d) {
        EvidenceRecord r;
        r.source = "arp_cache";
        r.ip = ipOf(d);
        r.mac = macOf(d, true);
        r.timestamp = timeAt(d % 600 + 1);
        all.push_back(std::move(r));
    }
    return all;
}

std::string diagnosticText(const ScanDiagnosticSummary& summary) {
    ScanEvent diagnostic;
    diagnostic.scanId = 1;
    diagnostic.type = "diagnostic";
    diagnostic.summary = summary;
    return scanEventJson(std::move(diagnostic));
}

std::shared_ptr<EvidenceStore> storeWith(const std::vector<EvidenceRecord>& records) {
    auto store = newEvidenceStore();
    // Providers add in small batches.
    for (size_t i = 0; i < records.size(); i += 16) {
        std::vector<EvidenceRecord> batch(
            records.begin() + static_cast<std::ptrdiff_t>(i),
            records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), i + 16)));
        (void)store->add(batch);
    }
    return store;
}

void setCounters(benchmark::State& state, size_t records, size_t devices) {
    state.counters["records"] = static_cast<double>(records);
    state.counters["devices"] = static_cast<double>(devices);
}

void BM_Snapshot(benchmark::State& state) {
    auto store = storeWith(realisticEvidence(static_cast<int>(state.range(0))));
    size_t n = 0;
    for (auto _ : state) {
        auto shared = store->shared();
        n = shared->size();
        benchmark::DoNotOptimize(shared.get());
    }
    setCounters(state, n, 0);
}

void BM_MergeEvidenceRecords(benchmark::State& state) {
    auto shared = storeWith(realisticEvidence(static_cast<int>(state.range(0))))->shared();
    size_t devices = 0;
    for (auto _ : state) {
        auto built = mergeEvidenceRecords(shared);
        devices = built.size();
        benchmark::DoNotOptimize(built.data());
    }
    setCounters(state, shared->size(), devices);
}

// The same from plain records: every kept record is copied into its device.
void BM_MergePlainRecords(benchmark::State& state) {
    auto snapshot = storeWith(realisticEvidence(static_cast<int>(state.range(0))))->snapshot();
    size_t devices = 0;
    for (auto _ : state) {
        auto built = mergeEvidenceRecords(snapshot);
        devices = built.size();
        benchmark::DoNotOptimize(built.data());
    }
    setCounters(state, snapshot.size(), devices);
}

// The model part of one device-list emission as the application runs it: shared records,
// devices, the find filters and the diagnostic summary.
void BM_EmissionModel(benchmark::State& state) {
    auto store = storeWith(realisticEvidence(static_cast<int>(state.range(0))));
    const ScanSettings settings = defaultScanSettings();
    const TeskIdentityRules rules = loadTeskIdentityRules();
    size_t shownCount = 0;
    for (auto _ : state) {
        DeviceList list = buildDeviceList(store->shared(), settings, rules);
        shownCount = list.shown.size();
        state.PauseTiming();  // freeing the list belongs to the JSON part's side
        list = {};
        state.ResumeTiming();
    }
    setCounters(state, store->size(), shownCount);
}

void BM_MergeSharedTitle(benchmark::State& state) {
    auto evidence = sharedTitleEvidence(static_cast<int>(state.range(0)));
    size_t devices = 0;
    for (auto _ : state) {
        auto built = mergeEvidenceRecords(evidence);
        devices = built.size();
        benchmark::DoNotOptimize(built.data());
    }
    setCounters(state, evidence.size(), devices);
}

void BM_StoreAdd(benchmark::State& state) {
    auto evidence = realisticEvidence(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto store = storeWith(evidence);
        benchmark::DoNotOptimize(store.get());
    }
    setCounters(state, evidence.size(), 0);
}

BENCHMARK(BM_Snapshot)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeEvidenceRecords)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePlainRecords)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
// The other half of an emission: the JSON text of the "diagnostic" and "devices" events.
void BM_EmissionJSON(benchmark::State& state) {
    auto store = storeWith(realisticEvidence(static_cast<int>(state.range(0))));
    DeviceList list = buildDeviceList(store->shared(), defaultScanSettings(), loadTeskIdentityRules());
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = diagnosticText(list.summary).size() + deviceListEventJson(1, list.shown).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The whole emission, as App::emitUnifiedDevices runs it, freeing included.
void BM_Emission(benchmark::State& state) {
    auto store = storeWith(realisticEvidence(static_cast<int>(state.range(0))));
    const ScanSettings settings = defaultScanSettings();
    const TeskIdentityRules rules = loadTeskIdentityRules();
    size_t bytes = 0;
    for (auto _ : state) {
        DeviceList list = buildDeviceList(store->shared(), settings, rules);
        bytes = diagnosticText(list.summary).size() + deviceListEventJson(1, list.shown).size();
        benchmark::DoNotOptimize(bytes);
    }
    setCounters(state, store->size(), 0);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Medians of several runs: the figures the targets are set on. The runs of both sizes
// are interleaved (see main), so that the ratio compares them over the same stretch of
// time rather than whatever else the machine did in between.
BENCHMARK(BM_EmissionModel)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EmissionJSON)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Emission)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_MergeSharedTitle)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreAdd)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

// Prints the whole emission's 8,000/2,000 ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name != "median") continue;
            std::string name = run.benchmark_name();
            if (name.starts_with("BM_Emission/2000")) small_ = run.GetAdjustedRealTime();
            if (name.starts_with("BM_Emission/8000")) large_ = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (small_ > 0 && large_ > 0) {
            std::printf("whole emission: 2,000 devices %.1f ms, 8,000 devices %.1f ms, ratio %.2f\n", small_, large_,
                        large_ / small_);
        }
    }

private:
    double small_ = 0, large_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    keepLargeBlocksInHeap();  // as the application runs a find
    prepareHeapForFind();
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
