/*
 * Turns a command line into an engine call, and the outcome into text on two writers and an exit
 * code. For scan and stream, parseScannerOptions registers the flags, checks how they combine and
 * fills an Options. interfaces and scan write one JSON document after the engine has returned,
 * while runStream gives the engine callbacks that queue one JSON line per event as it happens.
 * Errors go to err as plain text, which keeps out for JSON and for requested help.
 */
#include "cli/run.hpp"

#include "cli/flags.hpp"
#include "tdl/strings.hpp"

namespace scanner::cli {

namespace {

constexpr const char* kExampleDomain = "example.com";

// The flags are registered without defaults of their own, so the initial values here are the ones
// a run starts from.
struct ScannerFlagValues {
    std::string interfaceName;
    bool all = false;
    long long timeoutMS = 250;
    long long concurrency = 128;
    long long requestsPerSecond = 0;
    long long prefixLength = 0;
    std::string targetIP;
    bool neighbourDiscovery = false;
    long long neighbourRate = DefaultNeighbourRate;
    bool activeProbe = false;
    std::string activeProbePorts = "80,443";
    std::string excludedIPs;
    bool noMDNS = false;
    bool noARP = false;
    std::string serviceType;
    std::string serviceDomain;
    bool browseDomains = false;
    long long mdnsTimeoutMS = 1500;
    std::string mdnsListenerMode = "legacy";
};

// Hands the addresses of v's fields to fs, so v has to stay in place until fs.parse has run.
// usageText is kept by hand beside this list: a flag added here has to be added there too.
void defineScannerFlags(FlagSet& fs, ScannerFlagValues& v) {
    fs.stringFlag(&v.interfaceName, "interface", "interface name to scan, e.g. en0");
    fs.boolFlag(&v.all, "all", "scan all active non-loopback IPv4 interfaces");
    fs.intFlag(&v.timeoutMS, "timeout-ms", "TCP probe timeout per host");
    fs.intFlag(&v.concurrency, "concurrency", "maximum concurrent probes");
    fs.intFlag(&v.requestsPerSecond, "requests-per-second",
               "maximum TCP probe targets started per second (0 disables rate limiting)");
    fs.intFlag(&v.prefixLength, "prefix-length", "override scan prefix length, e.g. 24, 16, or 8");
    fs.stringFlag(&v.targetIP, "target-ip", "anchor scan range to this IPv4 address");
    fs.boolFlag(&v.neighbourDiscovery, "neighbour-discovery",
                "ask every address of the range once, reporting neighbours as they resolve");
    fs.intFlag(&v.neighbourRate, "neighbour-rate",
               "neighbour discovery questions sent per second; below 1 means the default, at most 10000");
    fs.boolFlag(&v.activeProbe, "active-probe",
                "actively probe hosts with configured TCP ports before reading ARP cache");
    fs.stringFlag(&v.activeProbePorts, "active-probe-ports",
                  "comma-separated TCP ports used by active probe ARP warm-up");
    fs.stringFlag(&v.excludedIPs, "exclude-ips", "comma-separated IPs excluded from active probe ARP warm-up");
    fs.boolFlag(&v.noMDNS, "no-mdns", "disable Bonjour/mDNS service discovery");
    fs.boolFlag(&v.noARP, "no-arp", "disable local ARP cache reading");
    fs.stringFlag(&v.serviceType, "service-type", "DNS-SD service type to browse, e.g. _http._tcp");
    fs.stringFlag(&v.serviceDomain, "service-domain", std::string("DNS-SD browse domain, e.g. ") + kExampleDomain);
    fs.boolFlag(&v.browseDomains, "browse-domains",
                "without --service-domain, also browse the domains the search domains advertise");
    fs.intFlag(&v.mdnsTimeoutMS, "mdns-timeout-ms", "Bonjour/mDNS browse timeout");
    fs.stringFlag(&v.mdnsListenerMode, "mdns-listener-mode", "mDNS listener mode: legacy or wildcard");
}

// Milliseconds from a flag, saturated so that absurd values cannot overflow a deadline.
Millis millisFromFlag(long long ms) {
    // 365 days, or 31,536,000,000 ms. That is beyond a 32-bit int, hence the LL on the first
    // factor, which makes the whole product 64-bit. Only the upper end is bounded: 40,000,000,000
    // becomes this limit, while smaller values, negative ones included, pass unchanged.
    constexpr long long kMax = 24LL * 3600 * 1000 * 365;
    return Millis(std::min(ms, kMax));
}

tdl::Json interfacesEvent(const std::vector<InterfaceInfo>& list) {
    tdl::Json j = tdl::Json::object();
    j["type"] = "interfaces";
    // With no interfaces the key is left out, so a reader has to take a missing list as an empty
    // one.
    if (!list.empty()) j["interfaces"] = toJson(list);
    return j;
}

// The write's own result is dropped: the run has failed already, and exit code 1 says so even when
// err cannot be written.
int fail(Writer& err, const tdl::Error& e) {
    (void)err.write(e.message() + "\n");
    return 1;
}

// Each handler returns writeLine's status to the engine, so after a failed write to out the next
// event brings that error back and the run can stop. lines is declared before the handlers because
// they hold a reference to it, and it must outlive engine.Stream.
int runStream(const Options& options, Writer& out, Writer& err, Engine& engine) {
    LineWriter lines(out);
    StreamHandlers handlers;
    handlers.Interfaces = [&](const std::vector<InterfaceInfo>& list) {
        return lines.writeLine(interfacesEvent(list));
    };
    handlers.Device = [&](const Device& d) {
        tdl::Json j = tdl::Json::object();
        j["type"] = "device";
        j["device"] = toJson(d);
        return lines.writeLine(j);
    };
    // Diagnostics are written straight into compact text and go through the string overload of
    // writeLine, without a tdl::Json tree in between. That overload expects no line end, so none
    // is added here.
    handlers.Diagnostic = [&](const ServiceDiscoveryDiagnosticEvent& ev) {
        tdl::JsonWriter w(256);
        w.beginObject();
        w.key("type");
        w.string("serviceDiscoveryDiagnostic");
        w.key("diagnostic");
        writeJson(w, ev);
        w.endObject();
        return lines.writeLine(std::move(w).take());
    };
    auto outcome = engine.Stream(tdl::Context::background(), options, handlers);
    if (outcome.error) {
        (void)lines.finish();  // what was found before the error still reaches the reader
        return fail(err, *outcome.error);
    }

    tdl::Json done = tdl::Json::object();
    done["type"] = "done";
    // Counts the merged records, not the lines: a device reported three times as it gained details
    // counts once. The key is absent when nothing was found.
    if (!outcome.result.devices.empty()) done["count"] = outcome.result.devices.size();
    if (auto r = lines.writeLine(done); !r) return fail(err, r.error());
    // A queued line is not yet a written one, so success is returned only after finish has waited
    // for the last write.
    if (auto r = lines.finish(); !r) return fail(err, r.error());
    return 0;
}

}  // namespace

std::string usageText() {
    return std::string(
               "Usage:\n"
               "  scanner interfaces\n"
               "  scanner scan --interface en0\n"
               "  scanner scan --all\n"
               "  scanner stream --interface en0\n"
               "  scanner stream --all\n"
               "\n"
               "Options for scan and stream:\n"
               "  --timeout-ms N   TCP probe timeout per host\n"
               "  --concurrency N  maximum concurrent probes\n"
               "  --requests-per-second N  maximum TCP probe targets started per second (0 disables rate limiting)\n"
               "  --prefix-length N  scan prefix override, e.g. 24, 16, or 8\n"
               "  --target-ip IP   anchor the selected prefix to this IPv4 address\n"
               "  --active-probe   actively attempt TCP connections before reading ARP cache\n"
               "  --neighbour-discovery  ask every address of the range once, reporting neighbours as they resolve\n"
               "  --neighbour-rate N  neighbour discovery questions sent per second (default 200, at most 10000)\n"
               "  --active-probe-ports PORTS  comma-separated TCP ports used by active probe ARP warm-up\n"
               "  --exclude-ips IPS  comma-separated IPs excluded from active probe ARP warm-up\n"
               "  --no-mdns        disable Bonjour/mDNS service discovery\n"
               "  --no-arp         disable local ARP cache reading\n"
               "  --service-type TYPE  DNS-SD service type to browse, e.g. _http._tcp\n"
               "  --service-domain DOMAIN  DNS-SD browse domain, e.g. ") +
           kExampleDomain +
           "\n"
           "  --browse-domains  without --service-domain, also browse the domains the search domains advertise\n"
           "  --mdns-timeout-ms N  Bonjour/mDNS browse timeout\n"
           "  --mdns-listener-mode MODE  mDNS listener mode: legacy or wildcard\n";
}

// Items that are not numbers are skipped without an error: "80, x,443" gives 80 and 443, each
// trimmed before it is parsed. Ranges are not checked here; the engine passes the list through
// normalizeActiveProbePorts before it probes.
std::vector<long long> parsePorts(const std::string& text) {
    std::vector<long long> ports;
    for (const auto& item : tdl::split(text, ',')) {
        if (auto v = tdl::parseInt(tdl::trimView(item))) ports.push_back(*v);
    }
    return ports;
}

// A rejected command line has its reason written to err here and comes back as exit code 2 with
// default Options, so the caller only has to return the code.
ParsedOptions parseScannerOptions(const std::string& command, const std::vector<std::string>& args, Writer& err) {
    ScannerFlagValues v;
    FlagSet fs(command);
    defineScannerFlags(fs, v);
    std::string message;
    if (!fs.parse(args, message)) {
        (void)err.write((message.empty() ? "" : message + "\n") + fs.usage());
        return {2, {}};
    }
    // The two booleans must differ. --interface en0 alone gives true == false and passes; adding
    // --all gives true == true, and neither flag gives false == false, so both are refused.
    if (!v.interfaceName.empty() == v.all) {  // both given, or neither
        (void)err.write("provide exactly one of --all or --interface\n");
        return {2, {}};
    }
    auto mode = ParseListenerMode(v.mdnsListenerMode);
    if (!mode) {
        (void)err.write("invalid --mdns-listener-mode value " + tdl::quote(v.mdnsListenerMode) +
                        "; use legacy or wildcard\n");
        return {2, {}};
    }
    Options o;
    o.InterfaceName = v.interfaceName;
    o.All = v.all;
    o.Timeout = millisFromFlag(v.timeoutMS);
    o.Concurrency = v.concurrency;
    o.RequestsPerSecond = v.requestsPerSecond;
    o.PrefixLength = v.prefixLength;
    o.ActiveProbe = v.activeProbe;
    o.NeighbourDiscovery = v.neighbourDiscovery;
    o.NeighbourRate = v.neighbourRate;
    o.ActiveProbePorts = parsePorts(v.activeProbePorts);
    o.ExcludedIPs = tdl::split(v.excludedIPs, ',');
    o.TargetIP = v.targetIP;
    o.DisableMDNS = v.noMDNS;
    o.DisableARP = v.noARP;
    o.ServiceType = v.serviceType;
    o.ServiceDomain = v.serviceDomain;
    o.BrowseDomains = v.browseDomains;
    o.MDNSTimeout = millisFromFlag(v.mdnsTimeoutMS);
    o.MDNSListenerMode = *mode;
    return {0, std::move(o)};
}

int run(const std::vector<std::string>& args, Writer& out, Writer& err, Engine& engine) {
    if (args.empty()) {
        (void)err.write(usageText());
        return 2;
    }
    const std::string& command = args[0];
    // The same text as for a missing command, but here it was asked for: it goes to out with exit
    // code 0 instead of err with 2.
    if (command == "-h" || command == "help" || command == "--help") {
        (void)out.write(usageText());
        return 0;
    }
    if (command == "interfaces") {
        auto outcome = engine.Interfaces();
        if (outcome.error) return fail(err, *outcome.error);
        if (auto r = writeScanJSON(out, outcome.result); !r) return fail(err, r.error());
        return 0;
    }
    if (command == "scan" || command == "stream") {
        auto parsed = parseScannerOptions(command, {args.begin() + 1, args.end()}, err);
        if (parsed.exitCode != 0) return parsed.exitCode;
        if (command == "stream") return runStream(parsed.options, out, err, engine);
        auto outcome = engine.Scan(tdl::Context::background(), parsed.options);
        // The outcome can carry devices found before the error, but scan writes only the error.
        // stream differs: its lines were queued as the devices appeared.
        if (outcome.error) return fail(err, *outcome.error);
        if (auto r = writeScanJSON(out, outcome.result); !r) return fail(err, r.error());
        return 0;
    }
    (void)err.write("unknown command " + tdl::quote(command) + "\n" + usageText());
    return 2;
}

}  // namespace scanner::cli
