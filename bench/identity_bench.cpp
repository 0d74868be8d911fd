// Reading the identity of a 64 KiB device page: a status page as device web servers make
// them (head, styles, a script with the settings object and assignments, tables of
// fields by id and name, long free text), cut to the body cap.
#include <benchmark/benchmark.h>

#include <string>

#include "evidence/identity_rules.hpp"
#include "probe/http_identity.hpp"

namespace {

using namespace locator;

std::string realisticPage() {
    std::string page =
        "Content-Type: text/html\nServer: device\n"
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tesk 4711 &ndash; Lobby Sensor</title>"
        "<style>body{font-family:sans-serif}table td{padding:4px}.row{display:flex}</style>"
        "<script>var cfg = {\"fw\":\"2.4.1\",\"uptime\":123456,\"net\":{\"dhcp\":true,\"gw\":\"10.0.0.1\"}};"
        "d[\"Device Name\"] = \"lobby-sensor\"; var prodname = 'Tesk 4711 Lobby Sensor';</script></head><body>";
    int row = 0;
    while (page.size() < kMaxIdentityBody - 600) {
        page += "<div class=\"row\"><span id=\"field" + std::to_string(row) + "\">Value " + std::to_string(row * 7) +
                "</span><td name=\"counter" + std::to_string(row) + "\">" + std::to_string(row * 13) +
                "</td><p>Status OK, link up, 100 Mbit full duplex, last change 00:0" + std::to_string(row % 10) +
                " ago &amp; no alarms.</p></div>\n";
        ++row;
    }
    page +=
        "<table><tr><td>MAC</td><td id=\"MAC\">02:7B:3D:0A:1B:2C</td></tr>"
        "<tr><td>Model</td><td id=\"Model\">4711</td></tr></table></body></html>";
    return page.substr(0, kMaxIdentityBody + 40);
}

void BM_ParseIdentityPage(benchmark::State& state) {
    const std::string page = realisticPage();
    const TeskIdentityRules rules = defaultTeskIdentityRules();
    for (auto _ : state) {
        auto id = parseHTTPIdentityText(page, rules);
        benchmark::DoNotOptimize(id);
    }
    state.counters["bytes"] = static_cast<double>(page.size());
}

BENCHMARK(BM_ParseIdentityPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
